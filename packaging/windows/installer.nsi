; The per-user installer of the Windows program. scripts/package.sh runs makensis with
;   -DVERSION=x.y.z -DSTAGE=<folder with the files of the zip> -DOUTFILE=<installer path>
; No administrator rights: everything goes below the user's profile and HKCU.

; Debian's makensis builds 32-bit installers by default; a 64-bit one also starts where only
; 64-bit Windows programs can run.
Target amd64-unicode
Unicode true
SetCompressor /SOLID lzma
SetDateSave off

!define PRODUCT "lumo_et_ft_bt_bridge"
!define PUBLISHER "lumo_et_ft_bt_bridge developers"
!define EXE "lumo_et_ft_bt_bridge.exe"
; Registers the bridge beside it in SteamVR's startup list, and takes it out again.
!define STEAMVR_TOOL "lumo_et_ft_bt_bridge_steamvr.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define MENU "$SMPROGRAMS\${PRODUCT}"
; Start menu links, named by what the bridge sends in each mode and by what it needs: started
; before SteamVR, the bridge ends at once, and being windowless it can show no message.
!define LINK_LUMO "Bridge sending ARKit parameters (-lumo) - SteamVR must be running.lnk"
!define LINK_LUMO_TO_VRC "Bridge sending ARKit and vive-style parameters (-lumo_to_vrc) - SteamVR must be running.lnk"
; The names of earlier versions' links, removed on upgrade and uninstall.
!define OLD_LINK_LUMO "Bridge sending ARKit parameters (-lumo).lnk"
!define OLD_LINK_LUMO_TO_VRC "Bridge sending ARKit and vive-style parameters (-lumo_to_vrc).lnk"
!define LOG_FILE "lumo_et_ft_bt_bridge.log"
; Windows allows no colon in a file name ("Naming Files, Paths, and Namespaces",
; learn.microsoft.com/windows/win32/fileio/naming-a-file; on NTFS it would name a stream of a file
; "Start with SteamVR"), so the links say "on" and "off" after a dash.
!define LINK_STEAMVR_ON "Start with SteamVR - on.lnk"
!define LINK_STEAMVR_OFF "Start with SteamVR - off.lnk"
!define ENABLE_LATER 'Start menu > ${PRODUCT} > $\"Start with SteamVR - on$\"'
; The bridge's hidden window, which close requests reach (platform/win32/event_wait.cpp).
!define WINDOW_CLASS "lumo_et_ft_bt_bridge hidden window"
!define CLOSE_WAIT_MS 5000

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"
!include "nsDialogs.nsh"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the last install went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} installer"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "MIT license"

Page directory
Page custom StartWithSteamVrPage StartWithSteamVrPageLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; What the installer did, in the install folder; a silent install shows no details page. Open
; while the Install section runs.
Var InstallLog

; Adds a line to the details list and, while it is open, to the install log.
!macro Note text
    DetailPrint "${text}"
    ${If} $InstallLog != ""
        FileWrite $InstallLog "${text}$\r$\n"
    ${EndIf}
!macroend

; A running program's file cannot be replaced or deleted: Windows keeps the files that a running
; application uses ("Restart Manager", learn.microsoft.com/windows/win32/rstmgr/
; restart-manager-portal), and an .exe is opened with its image mapped, which refuses writers
; ("DeleteFile function", learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-deletefilew:
; a file open as a memory-mapped file). Both the installer and the uninstaller therefore first
; stop the bridge of this folder in order, and change nothing while a program file is in use.
Var InUseLooks
!macro RunningProgramFunctions un
; Asks every bridge started from $INSTDIR to close, as `taskkill` without /F does: WM_CLOSE, "sent
; as a signal that a window or an application should terminate" ("WM_CLOSE message",
; learn.microsoft.com/windows/win32/winmsg/wm-close), posted to its hidden top-level window. Waits
; up to CLOSE_WAIT_MS for each to end. Bridges started from elsewhere (an unpacked zip) are left
; running. Sets $0 to "" when none runs any more, else to what keeps running.
Function ${un}CloseRunningBridges
    StrCpy $0 ""
    StrCpy $1 0
    ${Do}
        ; FindWindowEx with the desktop as parent and a class name walks the top-level windows,
        ; hidden ones included ("FindWindowExW function", learn.microsoft.com/windows/win32/api/
        ; winuser/nf-winuser-findwindowexw).
        FindWindow $1 "${WINDOW_CLASS}" "" 0 $1
        ${If} $1 = 0
            ${ExitDo}
        ${EndIf}
        System::Call 'user32::GetWindowThreadProcessId(p r1, *i .r2) i'
        ; SYNCHRONIZE to wait for its end, PROCESS_QUERY_LIMITED_INFORMATION for its file ("Process
        ; Security and Access Rights", learn.microsoft.com/windows/win32/procthread/
        ; process-security-and-access-rights). A process this account cannot open is not closed
        ; here; if it is ours, the check of the files below finds it.
        System::Call 'kernel32::OpenProcess(i 0x00101000, i 0, i r2) p .r3'
        ${If} $3 = 0
            ${Continue}
        ${EndIf}
        System::Call 'kernel32::QueryFullProcessImageNameW(p r3, i 0, w .r4, *i ${NSIS_MAX_STRLEN}) i .r5'
        ${If} $5 <> 0
        ${AndIf} $4 == "$INSTDIR\${EXE}"
            !insertmacro Note "Closing the running bridge (process $2)."
            System::Call 'user32::PostMessageW(p r1, i ${WM_CLOSE}, p 0, p 0) i'
            System::Call 'kernel32::WaitForSingleObject(p r3, i ${CLOSE_WAIT_MS}) i .r5'
            ${If} $5 = 0
                !insertmacro Note "The bridge has stopped."
                ; Its window is gone with it: walk the list from the start again.
                StrCpy $1 0
            ${Else}
                StrCpy $0 "${EXE} (process $2) did not stop within 5 seconds of the request to close."
            ${EndIf}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r3)'
    ${LoopWhile} $0 == ""
FunctionEnd

; Sets $0 to the first program file of $INSTDIR that cannot be opened for writing, else to "".
; The uninstaller looks at every file it deletes: it takes the bridge out of SteamVR's list only
; once all of them can go, so that a stopped uninstall leaves the bridge installed and listed.
Function ${un}FindProgramInUse
    StrCpy $0 ""
    !insertmacro CheckNotInUse "$INSTDIR\${EXE}"
    !insertmacro CheckNotInUse "$INSTDIR\${STEAMVR_TOOL}"
    !insertmacro CheckNotInUse "$INSTDIR\tools\headset_simulator.exe"
    !insertmacro CheckNotInUse "$INSTDIR\tools\osc_monitor.exe"
    !if "${un}" == "un."
        !insertmacro CheckNotInUse "$INSTDIR\lumo_et_ft_bt_bridge.vrmanifest"
        !insertmacro CheckNotInUse "$INSTDIR\README.txt"
        !insertmacro CheckNotInUse "$INSTDIR\LICENSE.txt"
        !insertmacro CheckNotInUse "$INSTDIR\Tracking.ini"
        !insertmacro CheckNotInUse "$INSTDIR\install.log"
    !endif
FunctionEnd

; Closes the bridge and checks the program files; when something still runs, says what and offers
; Retry, and otherwise (Cancel, or a silent run) aborts before anything has changed.
Function ${un}StopRunningPrograms
    ${Do}
        ; A bridge that has only just started can hold its file before the search finds its
        ; window: a file in use is looked at again for up to 5 s before it is called in use.
        StrCpy $InUseLooks 0
        ${Do}
            Call ${un}CloseRunningBridges
            ${If} $0 != ""
                ${ExitDo}
            ${EndIf}
            Call ${un}FindProgramInUse
            IntOp $InUseLooks $InUseLooks + 1
            ${If} $0 == ""
            ${OrIf} $InUseLooks >= 20
                ${ExitDo}
            ${EndIf}
            Sleep 250
        ${Loop}
        ${If} $0 != ""
        ${AndIf} $InUseLooks > 0
            StrCpy $0 "$0 is in use: the bridge, one of its tools or another program holds it."
        ${EndIf}
        ${If} $0 == ""
            Return
        ${EndIf}
        !insertmacro Note "$0 Nothing was changed."
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$0$\n$\nNothing was changed. Close it \
            (Task Manager, Details tab: select it and choose End task), then choose Retry." \
            /SD IDCANCEL IDRETRY retry
        ${If} $InstallLog != ""
            FileClose $InstallLog
            StrCpy $InstallLog ""
        ${EndIf}
        Abort
        retry:
    ${Loop}
FunctionEnd
!macroend

!macro CheckNotInUse path
    ${If} $0 == ""
    ${AndIf} ${FileExists} "${path}"
        ClearErrors
        FileOpen $1 "${path}" a
        ${If} ${Errors}
            StrCpy $0 "${path}"
        ${Else}
            FileClose $1
        ${EndIf}
    ${EndIf}
!macroend

!insertmacro RunningProgramFunctions ""
!insertmacro RunningProgramFunctions "un."

; The choice on the Start with SteamVR page; a silent install takes the defaults.
Var StartWithSteamVr
Var SteamVrMode
Var StartWithSteamVrBox
Var LumoRadio
Var LumoToVrcRadio

Function .onInit
    StrCpy $StartWithSteamVr ${BST_CHECKED}
    StrCpy $SteamVrMode "-lumo"
FunctionEnd

Function StartWithSteamVrPage
    nsDialogs::Create 1018
    Pop $0
    ${If} $0 == error
        Abort
    ${EndIf}
    ${NSD_CreateCheckBox} 0 0 100% 12u "Start with SteamVR"
    Pop $StartWithSteamVrBox
    ${NSD_SetState} $StartWithSteamVrBox $StartWithSteamVr
    ${NSD_OnClick} $StartWithSteamVrBox StartWithSteamVrClicked
    ${NSD_CreateLabel} 12u 14u -12u 36u "SteamVR then starts the bridge each time SteamVR starts: \
        there is nothing else to start. SteamVR lists it under Settings > Startup/Shutdown > \
        Choose Startup Overlay Apps from its next start on, and starts it when the headset is \
        connected."
    Pop $0
    ${NSD_CreateLabel} 12u 52u -12u 10u "Mode:"
    Pop $0
    ${NSD_CreateRadioButton} 24u 63u -24u 12u "-lumo: for any face-tracking avatar (if unsure, take this one)"
    Pop $LumoRadio
    ${NSD_CreateRadioButton} 24u 76u -24u 12u "-lumo_to_vrc: the same, plus vive-style parameters for older avatars"
    Pop $LumoToVrcRadio
    ${If} $SteamVrMode == "-lumo_to_vrc"
        ${NSD_Check} $LumoToVrcRadio
    ${Else}
        ${NSD_Check} $LumoRadio
    ${EndIf}
    ${NSD_CreateLabel} 0 92u 100% 48u "-lumo_to_vrc is for older avatars made for vive-style \
        tracking (LeftEyeX, JawOpenSuck). Nothing needs changing in Tracking.ini: in either mode \
        the bridge asks VRChat which avatar you wear and sends it what it takes, and VRChat's own \
        eye tracking only where the avatar has no eye parameters (nativeeyes=2, \
        unifiedexpressions=0). Unchecked, SteamVR's startup list stays as it is; the Start menu's \
        Start with SteamVR links switch it later."
    Pop $0
    Call StartWithSteamVrShowMode
    nsDialogs::Show
FunctionEnd

Function StartWithSteamVrClicked
    Pop $0
    Call StartWithSteamVrShowMode
FunctionEnd

; The mode only counts with the check box on.
Function StartWithSteamVrShowMode
    ${NSD_GetState} $StartWithSteamVrBox $0
    ${If} $0 == ${BST_CHECKED}
        EnableWindow $LumoRadio 1
        EnableWindow $LumoToVrcRadio 1
    ${Else}
        EnableWindow $LumoRadio 0
        EnableWindow $LumoToVrcRadio 0
    ${EndIf}
FunctionEnd

Function StartWithSteamVrPageLeave
    ${NSD_GetState} $StartWithSteamVrBox $StartWithSteamVr
    ${NSD_GetState} $LumoToVrcRadio $0
    ${If} $0 == ${BST_CHECKED}
        StrCpy $SteamVrMode "-lumo_to_vrc"
    ${Else}
        StrCpy $SteamVrMode "-lumo"
    ${EndIf}
FunctionEnd

; Runs the SteamVR tool with the arguments in $0; sets $0 to its exit code ("error" when it
; could not start) and $1 to its output without the line end. $2: "" unless it refused because
; SteamVR runs, which it does for every change: SteamVR may write the same files while it runs.
; The tool reads files that other programs name (SteamVR's settings, listed manifests): should
; one of them hold it (a network share that does not answer), it is ended after STEAMVR_TOOL_S
; seconds without output. nsExec's /TIMEOUT counts from its last output and then ends the
; process with TerminateProcess, returning "timeout" (NSIS, Contrib/nsExec/nsExec.txt); the tool
; writes only once, as it ends, so the time-out bounds the whole run.
!define STEAMVR_RUNS "close SteamVR first"
!define STEAMVR_TOOL_S 30
!define /math STEAMVR_TOOL_MS ${STEAMVR_TOOL_S} * 1000
!macro SteamVrToolFunction un
Function ${un}RunSteamVrTool
    nsExec::ExecToStack /TIMEOUT=${STEAMVR_TOOL_MS} '"$INSTDIR\${STEAMVR_TOOL}" $0'
    Pop $0
    Pop $1
    ${If} $0 == "timeout"
        StrCpy $1 "${STEAMVR_TOOL} did not finish within ${STEAMVR_TOOL_S} seconds and was \
            stopped: a file it reads does not answer (one on a network folder?)."
    ${EndIf}
    ${Do}
        StrCpy $2 $1 1 -1
        ${If} $2 == "$\n"
        ${OrIf} $2 == "$\r"
            StrCpy $1 $1 -1
        ${Else}
            ${ExitDo}
        ${EndIf}
    ${Loop}
    StrCpy $2 ""
    StrLen $3 "${STEAMVR_RUNS}"
    StrCpy $4 0
    ${Do}
        StrCpy $5 $1 $3 $4
        ${If} $5 == "${STEAMVR_RUNS}"
            StrCpy $2 "running"
            ${ExitDo}
        ${EndIf}
        IntOp $4 $4 + 1
    ${LoopUntil} $5 == ""
FunctionEnd
!macroend
!insertmacro SteamVrToolFunction ""
!insertmacro SteamVrToolFunction "un."

; Puts the bridge in SteamVR's startup list in the chosen mode. While SteamVR runs, asks the user
; to close it (Retry) or skips (Cancel); a silent install skips with a line in the install log.
; A failure here leaves the installed program as it is.
Function EnableStartWithSteamVr
    ${Do}
        StrCpy $0 "enable $SteamVrMode"
        Call RunSteamVrTool
        ${If} $0 == 0
            !insertmacro Note "Start with SteamVR: on ($SteamVrMode)."
            Return
        ${EndIf}
        ${If} $2 == ""
            ; Its line says why and what to do, e.g. that SteamVR has not run on this account yet.
            !insertmacro Note "Start with SteamVR: not switched on: $1"
            MessageBox MB_OK|MB_ICONINFORMATION "Start with SteamVR could not be switched on:$\n$\n\
                $1$\n$\nThe bridge is installed. Once that is mended, switch it on with \
                ${ENABLE_LATER}." /SD IDOK
            Return
        ${EndIf}
        ${If} ${Silent}
            ${Break}
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "SteamVR is running. The bridge can be put in \
            its startup list only while SteamVR is closed.$\n$\nClose SteamVR, then choose Retry. \
            Cancel skips this step: the bridge is installed, and ${ENABLE_LATER} switches it on \
            later." /SD IDCANCEL IDRETRY retry
        ${Break}
        retry:
    ${Loop}
    !insertmacro Note "Start with SteamVR: skipped, SteamVR is running. Switch it on later with \
        ${ENABLE_LATER}."
FunctionEnd

; Takes the bridge out of SteamVR's startup list, if it is in it. While SteamVR runs, asks the user
; to close it (Retry) or goes on without (Cancel, and a silent uninstall): SteamVR's list then
; keeps an entry for the removed bridge.
Function un.DisableStartWithSteamVr
    ${IfNot} ${FileExists} "$INSTDIR\${STEAMVR_TOOL}"
        Return
    ${EndIf}
    ${Do}
        StrCpy $0 "disable"
        Call un.RunSteamVrTool
        ${If} $0 == 0
        ${OrIf} $2 == ""
            ; Done, or nothing to take out (SteamVR has not run on this account, for example).
            DetailPrint "Start with SteamVR: $1"
            Return
        ${EndIf}
        ${If} ${Silent}
            ${Break}
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "SteamVR is running. The bridge can be taken \
            out of its startup list only while SteamVR is closed.$\n$\nClose SteamVR, then choose \
            Retry. Cancel uninstalls without: SteamVR's startup list then keeps an entry for the \
            removed bridge." /SD IDCANCEL IDRETRY retry
        ${Break}
        retry:
    ${Loop}
    DetailPrint "Start with SteamVR: left in SteamVR's startup list, SteamVR is running."
FunctionEnd

Section "Install"
    SetShellVarContext current
    CreateDirectory "$INSTDIR"
    FileOpen $InstallLog "$INSTDIR\install.log" w
    !insertmacro Note "${PRODUCT} ${VERSION} into $INSTDIR"
    Call StopRunningPrograms

    SetOutPath "$INSTDIR"
    File "${STAGE}\${EXE}"
    File "${STAGE}\${STEAMVR_TOOL}"
    File "${STAGE}\README.txt"
    File "${STAGE}\LICENSE.txt"
    ; A Tracking.ini the user has changed stays as it is.
    SetOverwrite off
    File "${STAGE}\Tracking.ini"
    SetOverwrite on
    SetOutPath "$INSTDIR\tools"
    File "${STAGE}\tools\headset_simulator.exe"
    File "${STAGE}\tools\osc_monitor.exe"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    ; The bridge creates its log folder at its first start; the link to it needs it now. The
    ; uninstaller leaves it: it holds the user's logs.
    CreateDirectory "$LOCALAPPDATA\Vantaro"

    ; Links take the current output folder as their working folder, where the bridge reads
    ; Tracking.ini.
    SetOutPath "$INSTDIR"
    CreateDirectory "${MENU}"
    ; The names of earlier versions' links.
    Delete "${MENU}\Bridge for Unified Expressions avatars (-lumo).lnk"
    Delete "${MENU}\Bridge for vive-style avatars (-lumo_to_vrc).lnk"
    Delete "${MENU}\${OLD_LINK_LUMO}"
    Delete "${MENU}\${OLD_LINK_LUMO_TO_VRC}"
    CreateShortcut "${MENU}\${LINK_LUMO}" "$INSTDIR\${EXE}" "-lumo" "$INSTDIR\${EXE}" 0 SW_SHOWMINIMIZED
    CreateShortcut "${MENU}\${LINK_LUMO_TO_VRC}" "$INSTDIR\${EXE}" "-lumo_to_vrc" "$INSTDIR\${EXE}" 0 \
        SW_SHOWMINIMIZED
    ; The tool is a console program: the window stays open until a key is pressed, so that its
    ; answer can be read.
    CreateShortcut "${MENU}\${LINK_STEAMVR_ON}" "$SYSDIR\cmd.exe" \
        '/c ""$INSTDIR\${STEAMVR_TOOL}" enable $SteamVrMode & pause"' "$INSTDIR\${EXE}" 0
    CreateShortcut "${MENU}\${LINK_STEAMVR_OFF}" "$SYSDIR\cmd.exe" \
        '/c ""$INSTDIR\${STEAMVR_TOOL}" disable & pause"' "$INSTDIR\${EXE}" 0
    CreateShortcut "${MENU}\Log folder.lnk" "$WINDIR\explorer.exe" '"$LOCALAPPDATA\Vantaro"'
    ; The current log itself, which tells whether the bridge runs and why it ended.
    CreateShortcut "${MENU}\Log.lnk" "$WINDIR\notepad.exe" '"$LOCALAPPDATA\Vantaro\${LOG_FILE}"'
    CreateShortcut "${MENU}\Tracking.ini.lnk" "$WINDIR\notepad.exe" '"$INSTDIR\Tracking.ini"'
    CreateShortcut "${MENU}\README.lnk" "$WINDIR\notepad.exe" '"$INSTDIR\README.txt"'
    CreateShortcut "${MENU}\Uninstall.lnk" "$INSTDIR\Uninstall.exe"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

    ${If} $StartWithSteamVr == ${BST_CHECKED}
        Call EnableStartWithSteamVr
    ${Else}
        !insertmacro Note "Start with SteamVR: left as it was (unchecked)."
    ${EndIf}
    !insertmacro Note "Done."
    FileClose $InstallLog
    StrCpy $InstallLog ""
SectionEnd

; Removes what the installer put in place, by name: files the user added to the folder and the
; log folder stay. The Uninstall key goes last, and only once every file of ours is gone, so that a
; program left on disk stays listed in Settings > Apps.
Section "Uninstall"
    SetShellVarContext current
    Call un.StopRunningPrograms
    Call un.DisableStartWithSteamVr

    Delete "$INSTDIR\${EXE}"
    Delete "$INSTDIR\${STEAMVR_TOOL}"
    Delete "$INSTDIR\lumo_et_ft_bt_bridge.vrmanifest"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\LICENSE.txt"
    Delete "$INSTDIR\Tracking.ini"
    Delete "$INSTDIR\install.log"
    Delete "$INSTDIR\tools\headset_simulator.exe"
    Delete "$INSTDIR\tools\osc_monitor.exe"
    RMDir "$INSTDIR\tools"
    ${If} ${FileExists} "$INSTDIR\${EXE}"
    ${OrIf} ${FileExists} "$INSTDIR\${STEAMVR_TOOL}"
    ${OrIf} ${FileExists} "$INSTDIR\tools\headset_simulator.exe"
    ${OrIf} ${FileExists} "$INSTDIR\tools\osc_monitor.exe"
        DetailPrint "Some files could not be removed."
        MessageBox MB_OK|MB_ICONEXCLAMATION "Some files in $INSTDIR could not be removed. Close \
            the programs that use them and uninstall again." /SD IDOK
        Abort
    ${EndIf}

    Delete "${MENU}\${LINK_LUMO}"
    Delete "${MENU}\${LINK_LUMO_TO_VRC}"
    Delete "${MENU}\${LINK_STEAMVR_ON}"
    Delete "${MENU}\${LINK_STEAMVR_OFF}"
    Delete "${MENU}\Bridge for Unified Expressions avatars (-lumo).lnk"
    Delete "${MENU}\Bridge for vive-style avatars (-lumo_to_vrc).lnk"
    Delete "${MENU}\${OLD_LINK_LUMO}"
    Delete "${MENU}\${OLD_LINK_LUMO_TO_VRC}"
    Delete "${MENU}\Log folder.lnk"
    Delete "${MENU}\Log.lnk"
    Delete "${MENU}\Tracking.ini.lnk"
    Delete "${MENU}\README.lnk"
    Delete "${MENU}\Uninstall.lnk"
    RMDir "${MENU}"

    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
