// What the user must see, written out here on its own so that a slip in the
// program's texts shows: the phrase the gate looks for, its boxes, and what
// an installer says when the check DLL finds Developer Studio still open.
// Read by the host tests, the fuzz target, the benchmarks, the Wine helpers
// and, for the Python harness, by tests/harness/texts.py: keep each text one
// constexpr char array of plain string literals, each style one hex
// constant.
#pragma once

// Developer Studio's name, as a window's title holds it.
constexpr char kPhrase[] = "Microsoft Developer Studio";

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

// The check DLL's message to the Windows Installer, which the NSIS and Inno
// Setup examples show in the same words: it names the package's
// ProductName, the examples' Velmoric; and the message of a package with no
// ProductName, or one too long.
constexpr char kStillOpenText[] =
    "Microsoft Developer Studio is still open, so Velmoric was not installed. "
    "Close Developer Studio and run the installation again.";
constexpr char kStillOpenUnnamedText[] =
    "Microsoft Developer Studio is still open, so nothing was installed. "
    "Close Developer Studio and run the installation again.";
