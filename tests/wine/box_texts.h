// What the user must see in the gate's boxes, written out here on its own so
// that a slip in the program's texts shows. Read by the host tests, by the
// Wine helpers and, for the Python harness, by winedesk.py: keep each text
// one constexpr char array of plain string literals, each style one hex
// constant.
#pragma once

constexpr char kCaption[] = "Velmoric Installation";
constexpr char kWarningText[] =
    "To proceed with installation, please close Microsoft Developer Studio.";
constexpr char kErrorText[] =
    "ERROR: Cannot proceed with installation:  Microsoft Developer Studio is open.";
static_assert(sizeof kCaption - 1 == 21, "caption length");
static_assert(sizeof kWarningText - 1 == 70, "warning text length");
static_assert(sizeof kErrorText - 1 == 77, "error text length");

constexpr unsigned kWarningStyle = 0x31; // OK/Cancel, exclamation icon
constexpr unsigned kErrorStyle = 0x11;   // OK/Cancel, stop icon
