// Asks whether Microsoft Developer Studio is open, judged by window titles.
#pragma once

// True when, during this call, some top-level window's title contains
// "Microsoft Developer Studio". Each call is a fresh scan.
bool IsDevStudioOpen();
