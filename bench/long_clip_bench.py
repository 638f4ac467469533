#!/usr/bin/python3
"""Opening clips of many hours in the built program, against a clip of five minutes measured in the
same run: from the click on the card to the clip's details on show, the window thread's CPU time, its
longest busy stretch, and how soon a quit signal ends the program at moments of the opening.

    long_clip_bench.py PROGRAM [--hours 1,3,10]

Targets for the longest clip (ten hours by default): details within 15 s of the click, under 5 s of
the window thread's CPU time, never busy for more than half a second at a stretch, and a quit signal
obeyed within 5 s at any moment. With the screen reader's bus on the details are read over AT-SPI
(the reading costs the window thread a little); with it off the program cannot be asked, so the
window thread is watched for the same time and the screen compared with the one the clip showed
with the bus on.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support", "python"))
import program_world  # noqa: E402 - found through the path above
from program_world import eventually, walk  # noqa: E402

if __name__ == "__main__":
    program_world.enter()

import pyatspi  # noqa: E402 - reads the session and display set above

TICKS = os.sysconf("SC_CLK_TCK")
# How long the window thread is watched after the click.
WATCH = 15.0
# Samples of the window thread's CPU time; a sample it spent mostly running counts as busy.
SAMPLE = 0.1
BUSY = 0.8
QUIT_MOMENTS = (0.0, 0.5, 1.0, 2.0, 4.0)


def thread_cpu(pid):
    """The CPU time the process's first thread, its window thread, has spent."""
    with open("/proc/%d/task/%d/stat" % (pid, pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def screen():
    """The display's pixels, RGB."""
    return subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-i", os.environ["DISPLAY"],
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        check=True, capture_output=True).stdout


def differing(a, b):
    """The share of bytes that differ between two pictures of the display."""
    if len(a) != len(b) or not a:
        return 1.0
    return sum(x != y for x, y in zip(a, b)) / len(a)


def settled(like=None):
    """Waits until the display shows the same picture twice a second apart (and, given one, this
    picture); whether it did within a minute."""
    last = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        now = screen()
        if last is not None and differing(now, last) == 0 and (like is None or differing(now, like) < 0.01):
            return True
        last = now
        time.sleep(1.0)
    return False


def make_clip(folder, seconds):
    path = os.path.join(folder, "Clip %d.mp4" % seconds)
    program_world.make_still_clip(path, seconds)
    return path


def details_of(seconds):
    return "128\u00d772 \u00b7 1 fps \u00b7 %d:%02d" % (seconds // 60, seconds % 60)


class Run:
    """The program with one clip in its library, started; ended with the object's `end`."""

    def __init__(self, program, clip, log):
        clips = program_world.clips_folder()
        for name in os.listdir(clips):
            if name.endswith(".mp4"):
                os.remove(os.path.join(clips, name))
        os.link(clip, os.path.join(clips, "Long match.mp4"))
        self.process = subprocess.Popen([program], stdout=log, stderr=log, env=program_world.offline_environment())

    def card_centre(self):
        app = eventually(lambda: program_world.application_of(self.process.pid))
        card = eventually(lambda: next(node for node in walk(app)
                                       if node.getRole() == pyatspi.ROLE_LABEL and node.name == "Long match"))
        return program_world.centre(card)

    def quit(self):
        sent = time.monotonic()
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None
        return time.monotonic() - sent


def watch(run, details, with_bus):
    """Clicks, then samples the window thread for WATCH seconds; with the bus on, reads the tree between
    samples until the details show. Gives (details after, CPU to the details, CPU in all, longest
    busy stretch)."""
    pid = run.process.pid
    app = program_world.application_of(pid) if with_bus else None
    x, y = run.centre
    program_world.click(x, y)
    clicked = time.monotonic()
    start_cpu = last_cpu = thread_cpu(pid)
    last = clicked
    shown_after = cpu_to_details = None
    stretch = longest = 0.0
    while time.monotonic() - clicked < WATCH:
        if app is not None and shown_after is None:
            try:
                if any(node.name == details for node in walk(app)):
                    shown_after = time.monotonic() - clicked
                    cpu_to_details = thread_cpu(pid) - start_cpu
            except Exception:  # noqa: BLE001 - a page still being built
                pass
        time.sleep(SAMPLE)
        now, cpu = time.monotonic(), thread_cpu(pid)
        stretch = stretch + (now - last) if cpu - last_cpu >= BUSY * (now - last) else 0.0
        longest = max(longest, stretch)
        last, last_cpu = now, cpu
    return shown_after, cpu_to_details, last_cpu - start_cpu, longest


def main():
    program = sys.argv[1]
    hours = [1, 3, 10]
    if "--hours" in sys.argv:
        hours = [float(h) for h in sys.argv[sys.argv.index("--hours") + 1].split(",")]
    world = program_world.world()
    store = os.path.join(world, "clips")
    os.makedirs(store)
    log = open(os.path.join(world, "program.log"), "w")
    lengths = [300] + [int(h * 3600) for h in hours]
    clips = {seconds: make_clip(store, seconds) for seconds in lengths}

    print("Opening a clip from its card (against 5 minutes; s):")
    print("%9s %4s %10s %9s %9s %9s %8s %8s" % ("clip", "bus", "details", "cpu then", "cpu 15 s", "/ 5 min",
                                              "busiest", "quit"))
    centre = None
    baseline = {}
    opened = {}
    met = []
    for with_bus in (True, False):
        program_world.assistive_tools_on(with_bus)
        for seconds in lengths:
            run = Run(program, clips[seconds], log)
            if with_bus:
                centre = run.card_centre()
            if centre is None or not settled(opened.get("library")):
                print("no card found", file=sys.stderr)
                return 1
            opened.setdefault("library", screen())
            run.centre = centre
            shown, cpu_then, cpu, busiest = watch(run, details_of(seconds), with_bus)
            # The program cannot be asked with the bus off: its screen must be the one it showed with
            # the clip open and the bus on.
            if with_bus:
                opened[seconds] = screen()
            elif differing(screen(), opened[seconds]) > 0.01:
                print("the click on %r did not open the %d s clip" % (centre, seconds), file=sys.stderr)
                return 1
            quit_after = run.quit()
            if seconds == 300:
                baseline[with_bus] = max(cpu, 0.01)
            if seconds == lengths[-1]:
                met.append(shown is not None and shown <= 15 if with_bus else True)
                met += [cpu < 5, busiest <= 0.5, quit_after is not None and quit_after <= 5]

            def seconds_text(value):
                return "%.2f" % value if value is not None else "-"

            print("%8.1fh %4s %10s %9s %9.2f %9.1f %8.2f %8s" % (
                seconds / 3600, "on" if with_bus else "off", seconds_text(shown), seconds_text(cpu_then), cpu,
                cpu / baseline[with_bus], busiest, seconds_text(quit_after)), flush=True)

    longest = clips[lengths[-1]]
    print("\nA quit signal at moments after the click on the longest clip, bus off (s):")
    for moment in QUIT_MOMENTS:
        run = Run(program, longest, log)
        settled(opened["library"])
        program_world.click(*centre)
        time.sleep(moment)
        took = run.quit()
        print("%8.1f s after: %s" % (moment, "%.2f" % took if took is not None else "did not end in 60 s"), flush=True)
        met.append(took is not None and took <= 5)
    print("\nTargets for the longest clip (details within 15 s, window thread under 5 s of CPU and never busy\n"
          "for more than 0.5 s at a stretch, a quit within 5 s at any moment): %s" % ("met" if all(met) else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
