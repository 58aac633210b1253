# Sourced by the scripts that run the Windows programs under Wine.

# Makes $WINEPREFIX ready and leaves its server running for a minute after its last program.
# Wine's background services start with the first Windows program and inherit its standard
# output, so the server and the services start here, detached from any pipe. Without an X server
# Wine creates windows only with the null display driver, and the bridge's hidden window is what
# close requests and the end of the session reach. The desktop process loads the driver once, when
# it starts, and wineboot has started it before the setting exists: a desktop that outlives
# wineboot would make every later window fail, so the server ends with everything it runs, and
# the next program starts a desktop that reads the setting.
prepare_wine_prefix() {
    wineserver -p60 </dev/null >/dev/null 2>&1 || true
    wine wineboot </dev/null >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    wineserver -p60 </dev/null >/dev/null 2>&1 || true
}
