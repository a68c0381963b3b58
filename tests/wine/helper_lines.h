// The lines that our helper programs (open_windows, answer_box) and the
// harness (tests/harness/helpers.py) say to each other, and the helpers'
// own waits: stated here once, for both sides. Read by the helpers and, for
// the harness, by texts.py: keep each word one #define of one plain string
// literal, each wait one constexpr unsigned. What the commands do is told
// atop each helper's source.
#pragma once

// Both helpers' first line: "ready bits=B wow64=W screen=WxH acp=N".
#define LINE_READY "ready"
#define CMD_QUIT "quit"
#define REPLY_UNKNOWN "unknown command:"

// open_windows: its commands, then its replies.
#define CMD_OPEN "open"
#define CMD_OPEN_UNICODE "open-unicode"
#define CMD_CLOSE "close"
#define CMD_WINDOW "window"
#define CMD_READ "read"
#define CMD_PING "ping"
#define CMD_REFUSE_BOXES "refuse-boxes"
#define CMD_END_BOXES "end-boxes"
#define REPLY_OPENED "opened"
#define REPLY_OPEN_FAILED "failed"
#define REPLY_CLOSED "closed"
#define REPLY_TITLE "title"
#define REPLY_PING_ANSWERED "answered"
#define REPLY_PING_UNANSWERED "unanswered"
#define REPLY_REFUSING_BOXES "refusing boxes"
#define REPLY_ENDING_BOXES "ending boxes"

// answer_box: its commands, then its replies.
#define CMD_ANSWER "answer"
#define CMD_LOOK "look"
#define CMD_TEXTS "texts"
#define CMD_PRESS "press"
#define CMD_STATE "state"
#define CMD_GONE "gone"
#define CMD_POINT "point"
#define REPLY_BOX "box"
#define REPLY_STATE "state"
#define REPLY_NO_BOX "nobox"
#define REPLY_ANSWERED "answered"
#define REPLY_STUCK "stuck"
#define REPLY_TEXTS "texts"
#define REPLY_NO_WINDOW "nowindow"
#define REPLY_PRESSED "pressed"
#define REPLY_NO_BUTTON "nobutton"
#define REPLY_AT "at"

// How long answer_box waits for a box's icon to be painted once the box is
// up; the harness waits that much longer for its line.
constexpr unsigned kIconSeconds = 20;
// How long open_windows waits for a window to answer its ping.
constexpr unsigned kPingMilliseconds = 2000;
