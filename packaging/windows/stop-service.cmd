@echo off
rem Ferma il servizio VelmioServer (da eseguire come amministratore); si ferma entro 10 secondi.
sc stop VelmioServer
