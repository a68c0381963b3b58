// A short form of what the gate did against the stand-in desktop, its boxes
// judged by the texts the Wine tests judge them by.
#pragma once

#include <string>

#include "desktop.h"
#include "wine/box_texts.h"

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
