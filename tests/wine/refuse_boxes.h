// The hooks of refuse_boxes.dll (see refuse_boxes.cpp), declared once for
// the DLL and for open_windows, which looks them up to set them.
#pragma once

#include <windows.h>

// Keeps each of the gate's boxes from being made (MessageBoxA answers -1).
extern "C" LRESULT CALLBACK RefuseBoxProc(int code, WPARAM wParam, LPARAM lParam);
// Ends each of the gate's boxes with no button as it is about to be shown
// (MessageBoxA answers 0).
extern "C" LRESULT CALLBACK EndBoxProc(int code, WPARAM wParam, LPARAM lParam);
