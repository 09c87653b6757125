"""Drives the real velto-wallet from outside: builds variants, runs an X server with a window
manager, serves test pages (plain and through a TLS-terminating proxy) and launches the program in
a fresh environment. Everything started here is stopped again by process id."""
