@echo off
rem Avvia il servizio VelmioServer (da eseguire come amministratore).
sc start VelmioServer
