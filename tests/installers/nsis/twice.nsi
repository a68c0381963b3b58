; Test installer: the header included twice (as an author's own header may
; include it again), with the stop's texts and exit status of the author's
; own, set before the first !include, with double quotes in them (and an
; apostrophe), which the header must take as written; and the gate used
; twice in one Section, which makensis builds only if each use has labels of
; its own.
Unicode true
!define DEVSTUDIO_GATE_OPEN_TEXT 'Close "Developer Studio" first: Velmoric was not installed.'
!define DEVSTUDIO_GATE_OPEN_STATUS `Velmoric's files wait for "Developer Studio" to close.`
!define DEVSTUDIO_GATE_EXIT_CODE 4
!include "devstudio-gate.nsh"
!include "devstudio-gate.nsh"
Name "Velmoric"
OutFile "twice-installer.exe"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Velmoric"

Page directory
Page instfiles

Section
  ${DevStudioGate}
  SetOutPath "$INSTDIR"
  File "velmoric.txt"
  Return
  ; Never reached: built only.
  ${DevStudioGate}
SectionEnd
