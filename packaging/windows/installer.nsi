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
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define MENU "$SMPROGRAMS\${PRODUCT}"
; Start menu links, named by what the bridge sends in each mode.
!define LINK_LUMO "Bridge sending ARKit parameters (-lumo).lnk"
!define LINK_LUMO_TO_VRC "Bridge sending ARKit and vive-style parameters (-lumo_to_vrc).lnk"
; The bridge's hidden window, which close requests reach (platform/win32/event_wait.cpp).
!define WINDOW_CLASS "lumo_et_ft_bt_bridge hidden window"
!define CLOSE_WAIT_MS 5000

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"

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
Function ${un}FindProgramInUse
    StrCpy $0 ""
    !insertmacro CheckNotInUse "$INSTDIR\${EXE}"
    !insertmacro CheckNotInUse "$INSTDIR\tools\headset_simulator.exe"
    !insertmacro CheckNotInUse "$INSTDIR\tools\osc_monitor.exe"
FunctionEnd

; Closes the bridge and checks the program files; when something still runs, says what and offers
; Retry, and otherwise (Cancel, or a silent run) aborts before anything has changed.
Function ${un}StopRunningPrograms
    ${Do}
        Call ${un}CloseRunningBridges
        ${If} $0 == ""
            Call ${un}FindProgramInUse
            ${If} $0 != ""
                StrCpy $0 "$0 is in use: the bridge or one of its tools still runs."
            ${EndIf}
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

Section "Install"
    SetShellVarContext current
    CreateDirectory "$INSTDIR"
    FileOpen $InstallLog "$INSTDIR\install.log" w
    !insertmacro Note "${PRODUCT} ${VERSION} into $INSTDIR"
    Call StopRunningPrograms

    SetOutPath "$INSTDIR"
    File "${STAGE}\${EXE}"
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
    CreateShortcut "${MENU}\${LINK_LUMO}" "$INSTDIR\${EXE}" "-lumo" "$INSTDIR\${EXE}" 0 SW_SHOWMINIMIZED
    CreateShortcut "${MENU}\${LINK_LUMO_TO_VRC}" "$INSTDIR\${EXE}" "-lumo_to_vrc" "$INSTDIR\${EXE}" 0 \
        SW_SHOWMINIMIZED
    CreateShortcut "${MENU}\Log folder.lnk" "$WINDIR\explorer.exe" '"$LOCALAPPDATA\Vantaro"'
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

    Delete "$INSTDIR\${EXE}"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\LICENSE.txt"
    Delete "$INSTDIR\Tracking.ini"
    Delete "$INSTDIR\install.log"
    Delete "$INSTDIR\tools\headset_simulator.exe"
    Delete "$INSTDIR\tools\osc_monitor.exe"
    RMDir "$INSTDIR\tools"
    ${If} ${FileExists} "$INSTDIR\${EXE}"
    ${OrIf} ${FileExists} "$INSTDIR\tools\headset_simulator.exe"
    ${OrIf} ${FileExists} "$INSTDIR\tools\osc_monitor.exe"
        DetailPrint "Some files could not be removed."
        MessageBox MB_OK|MB_ICONEXCLAMATION "Some files in $INSTDIR could not be removed. Close \
            the programs that use them and uninstall again." /SD IDOK
        Abort
    ${EndIf}

    Delete "${MENU}\${LINK_LUMO}"
    Delete "${MENU}\${LINK_LUMO_TO_VRC}"
    Delete "${MENU}\Bridge for Unified Expressions avatars (-lumo).lnk"
    Delete "${MENU}\Bridge for vive-style avatars (-lumo_to_vrc).lnk"
    Delete "${MENU}\Log folder.lnk"
    Delete "${MENU}\Tracking.ini.lnk"
    Delete "${MENU}\README.lnk"
    Delete "${MENU}\Uninstall.lnk"
    RMDir "${MENU}"

    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
