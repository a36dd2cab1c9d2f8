@echo off
rem Installa e avvia il servizio VelmioServer (da eseguire come amministratore).
setlocal
set "EXE=%~dp0velmio-server.exe"
sc create VelmioServer binPath= "\"%EXE%\"" start= auto DisplayName= "Velmio Server" || goto :fine
sc description VelmioServer "Avvio di rete e gestione delle postazioni Velmio"
rem Porte UDP: ProxyDHCP (67, 4011) e TFTP (69, poi una porta effimera per trasferimento).
netsh advfirewall firewall delete rule name="Velmio Server (UDP)" >nul 2>&1
netsh advfirewall firewall add rule name="Velmio Server (UDP)" dir=in action=allow protocol=UDP program="%EXE%" enable=yes profile=any
rem Porte TCP predefinite; il server riscrive questa regola a ogni cambio di porte dalla console.
netsh advfirewall firewall delete rule name="Velmio Server (TCP)" >nul 2>&1
netsh advfirewall firewall add rule name="Velmio Server (TCP)" dir=in action=allow protocol=TCP localport=80,8080,8090 enable=yes profile=any
sc start VelmioServer
:fine
endlocal
