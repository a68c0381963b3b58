#!/usr/bin/env python3
"""Shows the gate at work under Wine.

  demo.py BUILD_DIR --pictures DIR   on a private X display: opens a window
      titled like Developer Studio's, lets the gate ask, answers OK once (the
      error box follows), closes the window and answers OK again; prints what
      happened and saves pictures of both boxes into DIR.
  demo.py BUILD_DIR --display        on the current X display: the same
      window and the gate, answered by whoever sits there.
"""
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from harness import run as harness_run, wine  # noqa: E402
from harness.dialogues import box_kind  # noqa: E402
from harness.helpers import OpenWindows, Session, helper_exe  # noqa: E402
from harness.texts import PROJECT_TITLE as TITLE  # noqa: E402

MARGIN = 24  # pixels of desktop kept around a box in its picture (its frame included)


def prefix_for(build_dir, name, virtual_desktop):
    prefix = build_dir / name / "prefix"
    if not (prefix / "system.reg").exists():
        print(f"== creating a Wine prefix in {prefix} (takes a few seconds)")
        xvfb = wine.Xvfb() if virtual_desktop else None
        try:
            wine.create_prefix(prefix, xvfb.display if xvfb else None,
                                   virtual_desktop=virtual_desktop)
        finally:
            if xvfb:
                xvfb.stop()
    return prefix


def picture(session, box, path):
    left, top, right, bottom = box["rect"]
    width, height = (int(v) for v in wine.DESKTOP_SIZE.split("x"))
    crop = (max(left - MARGIN, 0), max(top - MARGIN, 0),
            min(right + MARGIN, width), min(bottom + MARGIN, height))
    session.screenshot(path, crop)
    print(f"   picture: {path}")


def say_box(box):
    kind = {"warn": "warning", "err": "error"}[box_kind(box)]
    print(f"-- the {kind} box is up: \"{box['text']}\" "
          f"(icon {box['icon']}, buttons {box['buttons']})")


def on_private_display(build_dir, pictures):
    pictures.mkdir(parents=True, exist_ok=True)
    prefix = prefix_for(build_dir, "demo", virtual_desktop=True)
    with Session(prefix, build_dir) as session:
        desktop = session.open_windows()
        user = session.answer_box()
        window = desktop.open("shown", TITLE)
        print(f"-- opened a window titled \"{TITLE}\"")
        gate = session.gate()
        print("-- started devstudio-gate.exe")

        box = user.look()
        say_box(box)
        picture(session, box, pictures / "warning-box.png")
        user.answer("ok")
        print("-- answered OK without closing the window")

        box = user.look()
        say_box(box)
        picture(session, box, pictures / "error-box.png")
        desktop.close(window)
        print("-- closed the window")
        user.answer("ok")
        print("-- answered OK")

        status = gate.wait()
        print(f"-- the gate ended with exit status {status}")
        print(f"-- its calls, as Wine logged them: {gate.log.summary()}")
    return status


def on_current_display(build_dir):
    prefix = prefix_for(build_dir, "desktop", virtual_desktop=False)
    env = wine.wine_env(prefix)
    desktop = OpenWindows(helper_exe(build_dir, "open_windows.exe"), env)
    try:
        desktop.open("shown", TITLE)
        print(f"-- opened a window titled \"{TITLE}\"; the gate will ask you to close it.")
        print("   Close it and answer OK, or answer Cancel.")
        gate = harness_run.run(["wine", build_dir / "devstudio-gate.exe"], env=env, check=False,
                            timeout=None, capture=False)
        print(f"-- the gate ended with exit status {gate.returncode}")
        return gate.returncode
    finally:
        desktop.helper.quit()
        wine.stop_wineserver(prefix)


def main(argv):
    if len(argv) == 4 and argv[2] == "--pictures":
        harness_run.bound(300)
        return on_private_display(Path(argv[1]).resolve(), Path(argv[3]).resolve())
    if len(argv) == 3 and argv[2] == "--display":
        return on_current_display(Path(argv[1]).resolve())
    print(__doc__)
    return 2


if __name__ == "__main__":
    harness_run.script(main, "demo")
