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

!include "FileFunc.nsh"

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

Section "Install"
    SetShellVarContext current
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
    CreateShortcut "${MENU}\Bridge for Unified Expressions avatars (-lumo).lnk" \
        "$INSTDIR\${EXE}" "-lumo" "$INSTDIR\${EXE}" 0 SW_SHOWMINIMIZED
    CreateShortcut "${MENU}\Bridge for vive-style avatars (-lumo_to_vrc).lnk" \
        "$INSTDIR\${EXE}" "-lumo_to_vrc" "$INSTDIR\${EXE}" 0 SW_SHOWMINIMIZED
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
SectionEnd

; Removes what the installer put in place, by name: files the user added to the folder and the
; log folder stay.
Section "Uninstall"
    SetShellVarContext current
    Delete "${MENU}\Bridge for Unified Expressions avatars (-lumo).lnk"
    Delete "${MENU}\Bridge for vive-style avatars (-lumo_to_vrc).lnk"
    Delete "${MENU}\Log folder.lnk"
    Delete "${MENU}\Tracking.ini.lnk"
    Delete "${MENU}\README.lnk"
    Delete "${MENU}\Uninstall.lnk"
    RMDir "${MENU}"

    Delete "$INSTDIR\${EXE}"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\LICENSE.txt"
    Delete "$INSTDIR\Tracking.ini"
    Delete "$INSTDIR\tools\headset_simulator.exe"
    Delete "$INSTDIR\tools\osc_monitor.exe"
    RMDir "$INSTDIR\tools"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"

    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
