#!/usr/bin/python3
"""A clip of ten hours opened from its card in the built program, with a screen reader's bus on: the
editor shows the clip's details, the program answers a tool's questions all the while, the ruler's
time labels stand apart, and a quit signal ends the program whenever it comes.

    long_clip_program_test.py PROGRAM
"""
import contextlib
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support",
                                "python"))
import program_world  # noqa: E402 - found through the path above
from program_world import PATIENCE, eventually, walk  # noqa: E402

if __name__ == "__main__":
    program_world.enter()

import pyatspi  # noqa: E402 - reads the session and display set above

TITLE = "Long match"
DETAILS = "128\u00d772 \u00b7 1 fps \u00b7 600:00"
# The window's thread is never busy for more than half a second at a stretch; the rest is margin for a
# busy machine. A program that does not answer at all fails on the bus's own timeout, beyond this.
LONGEST_ANSWER = 5.0
# How long the program may take to end after a quit signal, with the same margin.
QUIT_LIMIT = 10.0
# The ruler's labels: whole minutes and seconds.
RULER_LABEL = re.compile(r"^\d+:\d\d$")


class Program:
    """The built program, started on the test's display with the clip in its library."""

    def __init__(self, executable, log):
        self.process = program_world.start([executable], stdout=log, stderr=log,
                                           env=program_world.offline_environment())
        self.app = eventually(lambda: program_world.application_of(self.process.pid))
        self.longest_answer = 0.0

    def labels(self):
        """The labels on show: name and extents."""
        found = []
        for node in walk(self.app):
            if node.getRole() == pyatspi.ROLE_LABEL and node.getState().contains(pyatspi.STATE_SHOWING):
                found.append((node.name, node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)))
        return found

    def open_card(self):
        """Clicks the clip's card, once the library shows it."""
        card = eventually(lambda: next(box for name, box in self.labels() if name == TITLE))
        if card is None:
            raise AssertionError("the library shows no card %r" % TITLE)
        program_world.click(card.x + card.width // 2, card.y + card.height // 2)

    def answer(self):
        """One question that only the window's thread answers (where the window is), timed; a
        question left unanswered until the bus gives up counts as that long."""
        asked = time.monotonic()
        try:
            self.app.getChildAtIndex(0).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except Exception:  # noqa: BLE001 - the bus's timeout, or whatever D-Bus gave
            pass
        self.longest_answer = max(self.longest_answer, time.monotonic() - asked)

    def labels_while_answering(self, done, limit):
        """Asks the program again and again, and reads its labels between, until `done` says so of
        them or the limit passes. Gives the labels last read."""
        deadline = time.monotonic() + limit
        while True:
            self.answer()
            try:
                labels = self.labels()
            except Exception:  # noqa: BLE001 - a page still being built
                labels = []
            if done(labels) or time.monotonic() > deadline:
                return labels
            time.sleep(0.1)

    def quit(self):
        """Sends the quit signal; gives how long the program took to end, and its exit code."""
        sent = time.monotonic()
        self.process.terminate()
        try:
            code = self.process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            code = None
        return time.monotonic() - sent, code

    def end(self):
        """Ends the program if it still runs."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class ALongClip(unittest.TestCase):
    program = None

    @classmethod
    def setUpClass(cls):
        cls.world = program_world.world()
        # Ten hours.
        program_world.make_still_clip(os.path.join(program_world.clips_folder(), TITLE + ".mp4"), 36000)
        program_world.assistive_tools_on()
        cls.log = open(os.path.join(cls.world, "program.log"), "w")

    @classmethod
    def tearDownClass(cls):
        cls.log.close()

    @contextlib.contextmanager
    def running_program(self):
        """The program for the length of a `with`, ended at its close however it went, so that the
        next start is not a second copy."""
        program = Program(self.program, self.log)
        try:
            if program.app is None:
                self.log.flush()
                with open(self.log.name) as told:
                    said = told.read()[-2000:]
                self.fail("the program (%s) does not appear on the AT-SPI bus; it said:\n%s" % (
                    "running" if program.process.poll() is None else "ended with %s" % program.process.returncode,
                    said))
            yield program
        finally:
            program.end()

    def test_opens_with_its_details_while_the_program_answers(self):
        with self.running_program() as program:
            program.open_card()
            labels = program.labels_while_answering(lambda labels: any(name == DETAILS for name, _ in labels),
                                                    PATIENCE)
            self.assertIn(DETAILS, [name for name, _ in labels], "the clip's details did not show")
            # The page goes on settling after the details; the program keeps answering.
            labels = program.labels_while_answering(lambda labels: False, 2.0)
            self.assertLess(program.longest_answer, LONGEST_ANSWER,
                            "the program left a question unanswered that long")

            # The ruler: from 0:00 to the end of the clip, each label clear of the next.
            ruler = sorted((box.x, box.x + box.width, name) for name, box in labels if RULER_LABEL.match(name))
            self.assertGreaterEqual(len(ruler), 2, ruler)
            self.assertEqual(ruler[0][2], "0:00")
            for (_, right, name), (left, _, next_name) in zip(ruler, ruler[1:]):
                self.assertLess(right, left, "%s runs into %s" % (name, next_name))

            took, code = program.quit()
            self.assertLess(took, QUIT_LIMIT, "the program took that long to end")
            self.assertEqual(code, 0)

    def test_a_quit_signal_ends_the_program_at_any_moment_of_the_opening(self):
        for delay in (0.0, 0.5, 2.0):
            with self.subTest(after=delay), self.running_program() as program:
                program.open_card()
                time.sleep(delay)
                took, code = program.quit()
                self.assertLess(took, QUIT_LIMIT, "the program took that long to end")
                self.assertEqual(code, 0)


if __name__ == "__main__":
    ALongClip.program = sys.argv.pop(1)
    # pyatspi's own calls into the library are what warn.
    unittest.main(warnings="ignore")
