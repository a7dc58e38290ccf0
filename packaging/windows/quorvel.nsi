; The Windows installer of Quorvel VPN, made by scripts/package-windows with makensis:
;   makensis -DSOURCE=<folder> -DVERSION=<x.y.z> -DFILES=<install list> -DREMOVE=<removal list>
;            -DOUTFILE=<installer> quorvel.nsi
; Per user, without administrator rights: the programs go to the user's own program folder and
; the Start-menu shortcut and the uninstaller's entry to the user's own menu and registry. The
; uninstaller removes exactly the files it installed (the lists are made from the folder), so a
; folder chosen with other files in it keeps them, and the user's data folder
; (%LOCALAPPDATA%\QuorvelUnified) stays.

Unicode true
; The 64-bit stub: the programs are 64-bit, and the 32-bit one needs a 32-bit Wine to be tested.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "Quorvel VPN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvelVPN"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${SOURCE}\data\ui_assets\assets\icons\app_icon.ico"
UninstallIcon "${SOURCE}\data\ui_assets\assets\icons\app_icon.ico"

!include "MUI2.nsh"
!define MUI_ICON "${SOURCE}\data\ui_assets\assets\icons\app_icon.ico"
!define MUI_UNICON "${SOURCE}\data\ui_assets\assets\icons\app_icon.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\quorvel_unified.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

Section "Install"
    SetShellVarContext current
    !include "${FILES}"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateDirectory "$SMPROGRAMS\${PRODUCT}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\quorvel_unified.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorvel_unified.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext current
    ; The tunnel is stopped and the system proxy put back first: ending the programs by force
    ; below would leave the core running and the proxy pointing at it. A running client or daemon
    ; would keep its files.
    nsExec::Exec '"$INSTDIR\quorvel_backend.exe" disconnect'
    nsExec::Exec 'taskkill /IM quorvel_unified.exe /F'
    nsExec::Exec 'taskkill /IM quorvel_backend.exe /F'
    !include "${REMOVE}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
    RMDir "$SMPROGRAMS\${PRODUCT}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
