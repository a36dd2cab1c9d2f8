@echo off
rem Ferma e rimuove il servizio VelmioServer e le sue regole del firewall
rem (da eseguire come amministratore). I dati in %ProgramData%\VelmioServer restano.
sc stop VelmioServer
timeout /t 10 /nobreak >nul
sc delete VelmioServer
netsh advfirewall firewall delete rule name="Velmio Server (TCP)"
netsh advfirewall firewall delete rule name="Velmio Server (UDP)"
