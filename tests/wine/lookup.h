// Functions the helpers look up at run time (GetProcAddress) rather than
// import, typed by the function's own declaration: a lookup cannot name one
// function and call it through another's prototype.
#pragma once

#include <windows.h>

// The function of module exported under name, as the type Function that its
// declaration has (decltype of it); null when the module has none.
template <typename Function> Function *LookUp(HMODULE module, const char *name)
{
    // Through void (*)(), which tells GCC's -Wcast-function-type that the
    // change of type is meant: FARPROC stands for any function.
    return reinterpret_cast<Function *>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The function that function declares, looked up under its own name.
#define LOOK_UP(module, function) LookUp<decltype(function)>(module, #function)
