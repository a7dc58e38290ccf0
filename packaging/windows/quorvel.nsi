; The Windows installer of Quorvel VPN, made by scripts/package-windows with makensis:
;   makensis -INPUTCHARSET UTF8 -DSOURCE=<folder> -DVERSION=<x.y.z> -DFILES=<install list>
;            -DREMOVE_FILES=<file removal list> -DREMOVE_FOLDERS=<folder removal list>
;            -DOUTFILE=<installer> [-DSIGN=<command that signs the file it is given>] quorvel.nsi
; Per user, without administrator rights: the programs go to the user's own program folder and
; the Start-menu shortcut and the uninstaller's entry to the user's own menu and registry. The
; uninstaller removes exactly the files it installed (the lists are made from the folder), so a
; folder chosen with other files in it keeps them, and the user's data folder
; (%LOCALAPPDATA%\QuorvelUnified) stays.
;
; Over a running copy (an upgrade), the tunnel is stopped through the installed backend and the
; client and daemon started from the install folder are ended before any file is copied; a file
; that still cannot be replaced fails the install instead of being skipped, so old and new files
; are never mixed silently. The uninstaller does the same before it removes anything, and keeps
; everything, its entry included, when it cannot.

Unicode true
; The 64-bit stub: the programs are 64-bit, and the 32-bit one needs a 32-bit Wine to be tested.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
; Without this a file in use is skipped, silently under /S.
AllowSkipFiles off

!ifdef SIGN
; The uninstaller is written inside the installer, so it is signed while the installer is made.
!uninstfinalize '${SIGN} "%1"' = 0
!finalize '${SIGN} "%1"' = 0
!endif

!define PRODUCT "Quorvel VPN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvelVPN"
; The client's start with Windows: a per-user Run value naming the client of this folder.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "QuorvelVPN"
; vless:// links open the installed client: the user's URL protocol of that scheme.
!define LINK_KEY "Software\Classes\vless"
!define LINK_COMMAND_KEY "${LINK_KEY}\shell\open\command"
!define CLIENT "quorvel_unified.exe"
!define BACKEND "quorvel_backend.exe"
; The exit status of an install or uninstall that stopped on a failed step.
!define FAILED_STATUS 2

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${SOURCE}\data\ui_assets\assets\icons\app_icon.ico"
UninstallIcon "${SOURCE}\data\ui_assets\assets\icons\app_icon.ico"

!include "MUI2.nsh"
!define MUI_ICON "${SOURCE}\data\ui_assets\assets\icons\app_icon.ico"
!define MUI_UNICON "${SOURCE}\data\ui_assets\assets\icons\app_icon.ico"
; The finish page, reached only after a successful install, offers to start the client.
!define MUI_FINISHPAGE_RUN "$INSTDIR\${CLIENT}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

; Stops the install or uninstall with the message given, shown unless silent, and a failed exit
; status.
!macro STOP_WITH MESSAGE
    MessageBox MB_OK|MB_ICONSTOP "${MESSAGE}" /SD IDOK
    SetErrorLevel ${FAILED_STATUS}
    Abort
!macroend

; The steps that both the installer and the uninstaller take before they touch the files of
; $INSTDIR (their functions are separate; the uninstaller's take the prefix "un.").
!macro FOLDER_STEPS UN
; The tunnel of the copy installed in $INSTDIR is stopped by that copy's backend, which knows its
; core and the system proxy; ending the programs by force would leave both behind. Leaves the
; backend's exit status in $0: 0 after a stop, "error" when there is no backend to run.
Function ${UN}DisconnectInstalled
    StrCpy $0 "error"
    IfFileExists "$INSTDIR\${BACKEND}" 0 done
    nsExec::Exec '"$INSTDIR\${BACKEND}" disconnect'
    Pop $0
done:
FunctionEnd

; Ends the client and the daemon started from $INSTDIR with the backend named in $1, or stops with
; a message. Programs of the same name in other folders are left alone.
Function ${UN}EndFolderPrograms
    nsExec::Exec '"$1" end-programs "$INSTDIR"'
    Pop $0
    StrCmp $0 0 done
    !insertmacro STOP_WITH "Не удалось закрыть Quorvel VPN, запущенный из папки $INSTDIR (например, с правами администратора). Закройте программу и повторите."
done:
FunctionEnd
!macroend
!insertmacro FOLDER_STEPS ""
!insertmacro FOLDER_STEPS "un."

Section "Install"
    SetShellVarContext current
    ; An upgrade over a running copy: an older copy's failed stop does not hold the upgrade back.
    Call DisconnectInstalled
    StrCmp $0 0 stopped
    StrCmp $0 "error" stopped
    DetailPrint "Не удалось отключить VPN установленной версии (код $0)"
stopped:
    ; The backend this installer carries ends the programs: an older installed one may lack the
    ; command.
    InitPluginsDir
    File "/oname=$PLUGINSDIR\${BACKEND}" "${SOURCE}\${BACKEND}"
    StrCpy $1 "$PLUGINSDIR\${BACKEND}"
    Call EndFolderPrograms

    !include "${FILES}"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateDirectory "$SMPROGRAMS\${PRODUCT}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${CLIENT}"
    Call RegisterLinkHandler
    Call RefreshElevatedTask
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${CLIENT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; A file that could not be written (the user chose Cancel, or a silent install, which cancels)
; leaves old and new files mixed: the install says so and exits with a failed status.
Function .onInstFailed
    MessageBox MB_OK|MB_ICONSTOP "Установка не завершена: не все файлы в папке $INSTDIR удалось заменить. Закройте Quorvel VPN и запустите установку снова." /SD IDOK
    SetErrorLevel ${FAILED_STATUS}
FunctionEnd

Section "Uninstall"
    SetShellVarContext current
    ; First: the task's daemon and its core have administrator rights, which the stop below lacks.
    Call un.RemoveElevatedTask
    ; A core that this backend may not end (one started elevated) fails the stop; removing the
    ; programs then would leave it carrying traffic with nothing of ours to stop it.
    Call un.DisconnectInstalled
    StrCmp $0 0 stopped
    ; A backend that cannot run at all ends nothing; a program left running then keeps its file,
    ; which the removal below notices.
    StrCmp $0 "error" removal
    !insertmacro STOP_WITH "Не удалось отключить VPN: sing-box продолжает работать (например, запущен с правами администратора). Закройте Quorvel VPN и повторите удаление."
stopped:
    StrCpy $1 "$INSTDIR\${BACKEND}"
    Call un.EndFolderPrograms

removal:
    ; Only the files count: a folder the user put other files in stays, and that is no failure.
    ClearErrors
    !include "${REMOVE_FILES}"
    IfErrors 0 removed
    !insertmacro STOP_WITH "Не все файлы в папке $INSTDIR удалось удалить. Закройте Quorvel VPN и повторите удаление."
removed:
    !include "${REMOVE_FOLDERS}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
    RMDir "$SMPROGRAMS\${PRODUCT}"
    Call un.RemoveLogonEntry
    Call un.RemoveLinkHandler
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; The client's Run value goes when it starts the client of this folder; one that starts another
; copy stays with that copy.
Function un.RemoveLogonEntry
    ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    StrCpy $1 '"$INSTDIR\${CLIENT}"'
    StrLen $2 $1
    StrCpy $0 $0 $2
    ; StrCmp ignores case, as Windows does in paths.
    StrCmp $0 $1 0 done
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
done:
FunctionEnd

; ---- vless:// links ------------------------------------------------------------------------------
!macro LINK_STEPS UN
; Leaves "yes" in $3 when the command in $0 starts the client of $INSTDIR, "no" otherwise.
Function ${UN}RunsInstalledClient
    StrCpy $1 '"$INSTDIR\${CLIENT}"'
    StrLen $2 $1
    StrCpy $3 $0 $2
    ; StrCmp ignores case, as Windows does in paths.
    StrCmp $3 $1 0 other
    StrCpy $3 "yes"
    Return
other:
    StrCpy $3 "no"
FunctionEnd
!macroend
!insertmacro LINK_STEPS ""
!insertmacro LINK_STEPS "un."

; Registers the installed client for vless:// links, as the client itself does for a copy run
; from elsewhere: a description, "URL Protocol", its icon and the command with the link as one
; quoted argument. A registration of another program that is still there is replaced only when
; the user agrees, never by a silent install; one of a program that is gone is replaced.
Function RegisterLinkHandler
    ReadRegStr $0 HKCU "${LINK_COMMAND_KEY}" ""
    StrCmp $0 "" write
    Call RunsInstalledClient
    StrCmp $3 "yes" write
    ; The program of the command: the text between its first two quotes.
    StrCpy $3 $0 1
    StrCmp $3 '"' 0 ask
    StrCpy $4 1
find_quote:
    StrCpy $3 $0 1 $4
    StrCmp $3 "" ask
    StrCmp $3 '"' found_quote
    IntOp $4 $4 + 1
    Goto find_quote
found_quote:
    IntOp $4 $4 - 1
    StrCpy $5 $0 $4 1
    IfFileExists "$5" ask write
ask:
    MessageBox MB_YESNO|MB_ICONQUESTION "Ссылки vless:// сейчас открывает другая программа: $0. Открывать их в ${PRODUCT}?" /SD IDNO IDYES write
    DetailPrint "Ссылки vless:// остаются за другой программой: $0"
    Return
write:
    WriteRegStr HKCU "${LINK_KEY}" "" "URL:Ссылка VLESS"
    WriteRegStr HKCU "${LINK_KEY}" "URL Protocol" ""
    WriteRegStr HKCU "${LINK_KEY}\DefaultIcon" "" '"$INSTDIR\${CLIENT}",0'
    ; The command last: until it is there nothing opens links with a half-written key.
    WriteRegStr HKCU "${LINK_COMMAND_KEY}" "" '"$INSTDIR\${CLIENT}" "%1"'
FunctionEnd

; The registration goes when it starts the client of this folder; one of another program, or of
; another copy, stays.
Function un.RemoveLinkHandler
    ReadRegStr $0 HKCU "${LINK_COMMAND_KEY}" ""
    Call un.RunsInstalledClient
    StrCmp $3 "yes" 0 done
    DeleteRegKey HKCU "${LINK_KEY}"
done:
FunctionEnd

; "Режим приложений без запроса прав" after an upgrade: the task runs the backend copied into the
; user's protected folder, which the files above do not reach. The new backend tells whether that
; copy is another version's (with no task, or a current copy, it succeeds at once); only then is it
; run with administrator rights (one consent prompt) to end the task's daemon and copy itself in
; again. A refusal leaves the older copy to the task: the install goes on and says so.
Function RefreshElevatedTask
    nsExec::Exec '"$INSTDIR\${BACKEND}" refresh-elevated-task'
    Pop $0
    StrCmp $0 0 done
    ExecShellWait "runas" "$INSTDIR\${BACKEND}" "refresh-elevated-task" SW_HIDE
    nsExec::Exec '"$INSTDIR\${BACKEND}" refresh-elevated-task'
    Pop $0
    StrCmp $0 0 done
    DetailPrint "Режим приложений без запроса прав работает с копией прежней версии: выключите и включите его в настройках."
done:
FunctionEnd

; "Режим приложений без запроса прав": the user's elevated-start task and the protected copy in
; %ProgramData%\QuorvelVPN go with the program. Without the task the backend's unelevated run
; succeeds at once; with it, that run fails, and the backend is run once more with administrator
; rights (one consent prompt) to end the task's daemon and core, and to remove the task and the
; copy. A task that is still there afterwards stops the uninstall, which would otherwise leave it
; starting a copy that nothing can remove any more.
Function un.RemoveElevatedTask
    IfFileExists "$INSTDIR\${BACKEND}" 0 done
    nsExec::Exec '"$INSTDIR\${BACKEND}" unregister-elevated-task'
    Pop $0
    StrCmp $0 0 done
    ExecShellWait "runas" "$INSTDIR\${BACKEND}" "unregister-elevated-task" SW_HIDE
    nsExec::Exec '"$INSTDIR\${BACKEND}" unregister-elevated-task'
    Pop $0
    StrCmp $0 0 done
    !insertmacro STOP_WITH "Не удалось выключить режим приложений без запроса прав: задача планировщика Quorvel VPN осталась. Разрешите запуск с правами администратора и повторите удаление."
done:
FunctionEnd
