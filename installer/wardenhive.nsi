; wardenhive-setup.exe: installs the programs with their settings, manifest and pages under
; Program Files, registers the COM servers, writes the uninstall section that uninstall.exe
; runs, adds the Start-menu shortcut, the autostart value and the Add/Remove Programs entry,
; and starts quillhost. "/S" installs silently; "/D=FOLDER" (last) picks the folder.
;
; The build passes the files (makensis -D): QUILLHOST_EXE, UNINSTALL_EXE, SETTINGS_DIR (with
; wardenhive.ini, wardenhive.xml and webpage\), INF_FILE and OUTFILE; QUILLGATE_DLL and
; PATCHWRIGHT_EXE when those programs are built; X86 when they are 32-bit programs.

Unicode true
!ifdef X86
; The 32-bit programs: a 32-bit setup that installs under the 32-bit Program Files and writes
; its keys into the registry view that those programs read.
Target x86-unicode
!define PROGRAM_FILES "$PROGRAMFILES"
!else
Target amd64-unicode
!define PROGRAM_FILES "$PROGRAMFILES64"
!endif
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define PRODUCT "Wardenhive"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "${PROGRAM_FILES}\${PRODUCT}"
ShowInstDetails show

Page directory
Page instfiles

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "/oname=quillhost.exe" "${QUILLHOST_EXE}"
  File "/oname=uninstall.exe" "${UNINSTALL_EXE}"
!ifdef QUILLGATE_DLL
  File "/oname=quillgate.dll" "${QUILLGATE_DLL}"
!endif
!ifdef PATCHWRIGHT_EXE
  File "/oname=patchwright.exe" "${PATCHWRIGHT_EXE}"
!endif
  File "${SETTINGS_DIR}/wardenhive.ini"
  File "${SETTINGS_DIR}/wardenhive.xml"
  File "/oname=wardenhive.inf" "${INF_FILE}"
  SetOutPath "$INSTDIR\webpage"
  File /r "${SETTINGS_DIR}/webpage/*.*"
  SetOutPath "$INSTDIR"

  ExecWait '"$INSTDIR\quillhost.exe" /RegServer' $0
  DetailPrint "quillhost /RegServer: $0"
  IntCmp $0 0 +2
    SetErrors
!ifdef QUILLGATE_DLL
  ExecWait '"$SYSDIR\regsvr32.exe" /s "$INSTDIR\quillgate.dll"' $0
  DetailPrint "regsvr32 quillgate.dll: $0"
  IntCmp $0 0 +2
    SetErrors
!endif

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\quillhost.exe" "/ShowPage" \
      "$INSTDIR\quillhost.exe" 0

  WriteRegStr HKLM "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\quillhost.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillhost.exe"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  Exec '"$INSTDIR\quillhost.exe"'

  ; A failed registration fails the setup (exit code 2), after everything else is in place
  ; so that uninstall.exe can still remove it.
  IfErrors 0 +2
    Abort "${PRODUCT}: a COM registration failed"
SectionEnd
