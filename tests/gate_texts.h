// What the user must see, written out here on its own so that a slip in the
// program's texts shows; and a short form of what the gate did.
#pragma once

#include <string>

#include "desktop.h"

constexpr char kCaption[] = "Velmoric Installation";
constexpr char kWarningText[] =
    "To proceed with installation, please close Microsoft Developer Studio.";
constexpr char kErrorText[] =
    "ERROR: Cannot proceed with installation:  Microsoft Developer Studio is open.";
static_assert(sizeof kCaption - 1 == 21, "caption length");
static_assert(sizeof kWarningText - 1 == 70, "warning text length");
static_assert(sizeof kErrorText - 1 == 77, "error text length");

constexpr UINT kWarningStyle = 0x31; // OK/Cancel, exclamation icon
constexpr UINT kErrorStyle = 0x11;   // OK/Cancel, stop icon

// "scan warn scan err ...": a box counts as "warn" or "err" only when owner,
// caption, text and style are all exactly right; any other box is written
// out whole.
inline std::string Summary()
{
    std::string out;
    for (const desktop::Event &e : desktop::Events()) {
        if (!out.empty())
            out += ' ';
        if (e.kind == desktop::Event::Scan)
            out += "scan";
        else if (e.owner == nullptr && e.caption == kCaption && e.text == kWarningText &&
                 e.style == kWarningStyle)
            out += "warn";
        else if (e.owner == nullptr && e.caption == kCaption && e.text == kErrorText &&
                 e.style == kErrorStyle)
            out += "err";
        else
            out += "box(style " + std::to_string(e.style) + ", \"" + e.caption + "\", \"" +
                   e.text + "\"" + (e.owner ? ", owned" : "") + ")";
    }
    return out;
}
