#!/usr/bin/python3
"""What a screen reader meets in the built program, read from outside over AT-SPI.

The program runs on an X server of this test's own, with clips in its folder, while an AT-SPI bus
of a D-Bus session of this test's own carries its accessible tree: nothing else on the machine
sees the tool, and no other test's window lies under a click. On the library, the editor and the
settings page every label holds its text in its name and in its text interface and takes no focus;
nothing but texts, pictures and text inputs is exposed: no button, switch or choice, and nothing
the toolkit adds, such as a scroll view's bars; no text outside the window is shown, before and
after a scroll, nor one that the page's scroll view clips away under its header, in the settings
page scrolled to its end and in a library of 2,001 clips jumped through with the scroll bar, where
every picture that a listening tool meets, while the thumbnails load and after, has its place; every
label and field answers every boundary at its start and at its end, and a label's first character
has its box on the label; a tool's focus on the editor's
labels leaves the editor its keys; a text field counts characters as AT-SPI does; and a password
reaches a listener on the bus as its mask only.

    atspi_walk_test.py PROGRAM
"""
import collections
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support",
                                "python"))
import program_world  # noqa: E402 - found through the path above
from program_world import PATIENCE, centre, eventually, start, walk  # noqa: E402

if __name__ == "__main__":
    program_world.enter()

import pyatspi  # noqa: E402 - reads the session and display set above
from gi.repository import GLib  # noqa: E402 - the loop pyatspi hands its events through

# What a tool may meet inside a window: texts, pictures and text inputs. No control, and nothing the
# toolkit adds (a scroll bar, a scroll view's pane).
TEXT_INPUT_ROLES = {pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT}
EXPOSED_ROLES = {pyatspi.ROLE_LABEL, pyatspi.ROLE_IMAGE} | TEXT_INPUT_ROLES

EMOJI = "a\U0001F600z"

BOUNDARIES = {
    "character": pyatspi.TEXT_BOUNDARY_CHAR,
    "word start": pyatspi.TEXT_BOUNDARY_WORD_START,
    "word end": pyatspi.TEXT_BOUNDARY_WORD_END,
    "sentence start": pyatspi.TEXT_BOUNDARY_SENTENCE_START,
    "sentence end": pyatspi.TEXT_BOUNDARY_SENTENCE_END,
    "line start": pyatspi.TEXT_BOUNDARY_LINE_START,
    "line end": pyatspi.TEXT_BOUNDARY_LINE_END,
}


def hear(done, limit):
    """Hands the events that have come to their listeners until `done` says so or the limit passes;
    gives what `done` last said."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + limit
    while True:
        while context.pending():
            context.iteration(False)
        if done() or time.monotonic() > deadline:
            return done()
        time.sleep(0.05)


class Seen:
    """What a tool reads of one node."""

    def __init__(self, node):
        self.node = node
        self.role = node.getRole()
        self.role_name = node.getRoleName()
        self.name = node.name
        state = node.getState()
        self.showing = state.contains(pyatspi.STATE_SHOWING)
        self.focusable = state.contains(pyatspi.STATE_FOCUSABLE)
        try:
            action = node.queryAction()
            self.actions = [action.getName(i) for i in range(action.nActions)]
        except NotImplementedError:
            self.actions = []
        self.text = self.count = self.box = None
        if self.role == pyatspi.ROLE_LABEL:
            text = node.queryText()
            self.text, self.count = text.getText(0, -1), text.characterCount
        if self.role == pyatspi.ROLE_LABEL or self.role in TEXT_INPUT_ROLES:
            self.box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        # A picture without a Component interface is one a tool cannot place: it stays so in a tool
        # that keeps what it read.
        self.placed = True
        if self.role == pyatspi.ROLE_IMAGE:
            try:
                self.box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            except NotImplementedError:
                self.placed = False


def shown_labels(tree):
    return [seen for seen in tree if seen.role == pyatspi.ROLE_LABEL and seen.showing]


def overlaps(box, frame):
    """Whether the box shares any area with the frame."""
    return (box.width > 0 and box.height > 0 and box.x < frame.x + frame.width and frame.x < box.x + box.width
            and box.y < frame.y + frame.height and frame.y < box.y + box.height)


Box = collections.namedtuple("Box", "x y width height")


class UnderATool(unittest.TestCase):
    """The program run on a clips folder of the test's making, read by a tool; each test class runs
    its own copy, stopped when the class is done."""
    program = None

    @classmethod
    def launch(cls, make_clips):
        cls.world = program_world.world()
        clips = program_world.clips_folder()
        shutil.rmtree(clips, ignore_errors=True)
        os.makedirs(clips)
        make_clips(clips)
        program_world.assistive_tools_on()
        cls.log = open(os.path.join(cls.world, cls.__name__ + ".log"), "w")
        cls.process = start([cls.program], stdout=cls.log, stderr=cls.log, env=program_world.offline_environment())
        cls.app = eventually(cls.find_app)
        if cls.app is None:
            raise AssertionError("%s: the program does not appear on the AT-SPI bus" % cls.__name__)

    @classmethod
    def tearDownClass(cls):
        # One copy runs at a time: the next class's copy would only show this one's window.
        cls.process.terminate()
        cls.process.wait(timeout=PATIENCE)
        cls.log.close()

    @classmethod
    def find_app(cls):
        # The desktop may still list the copy an earlier class stopped, until its events are heard.
        hear(lambda: True, 0)
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == cls.process.pid:
                    return app
            except Exception:  # noqa: BLE001 - a program that has ended, as D-Bus tells it
                continue
        return None

    def read_tree(self):
        """The whole tree as a tool reads it at one moment. Raises while it changes under the reading
        (a page that is still being built)."""
        return [Seen(node) for node in walk(self.app)]

    def seen(self):
        """The whole tree, read again while it changes under the reading."""
        tree = eventually(self.read_tree)
        self.assertIsNotNone(tree, "the tree could not be read")
        return tree

    def label(self, text):
        """The shown label with this text, waited for."""
        found = eventually(lambda: next((seen.node for seen in shown_labels(self.read_tree())
                                         if seen.name == text), None))
        self.assertIsNotNone(found, "no label %r on show" % text)
        return found

    def click(self, x, y):
        program_world.click(x, y)

    def focus_window(self):
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)],
                                check=True, capture_output=True, text=True).stdout.split()[0]
        program_world.xdotool("windowfocus", "--sync", window)

    def press(self, key):
        self.focus_window()
        program_world.xdotool("key", key)

    def type_keys(self, text):
        self.focus_window()
        program_world.xdotool("type", "--delay", "20", text)

    def frame(self):
        return self.app.getChildAtIndex(0).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)

    def check_page(self, page):
        """Inside the window there are texts, pictures and text inputs only, and nothing but an input
        takes focus; every label shown holds its text twice; no text outside the window is shown.
        Gives the texts that lie wholly outside the window."""
        labels = 0
        frame = self.frame()
        beyond = []
        tree = self.seen()
        for seen in tree:
            if seen.role in (pyatspi.ROLE_APPLICATION, pyatspi.ROLE_FRAME):
                continue
            what = "%s: the %s %r" % (page, seen.role_name, seen.name)
            self.assertIn(seen.role, EXPOSED_ROLES, what + " is exposed")
            if seen.box is not None and not overlaps(seen.box, frame):
                beyond.append(seen)
                self.assertFalse(seen.showing, "%s at %d,%d is shown outside the window at %d,%d %dx%d" % (
                    what, seen.box.x, seen.box.y, frame.x, frame.y, frame.width, frame.height))
            if seen.role not in TEXT_INPUT_ROLES:
                self.assertFalse(seen.focusable, what + " takes focus")
                self.assertNotIn("SetFocus", seen.actions, what)
            if seen.role != pyatspi.ROLE_LABEL or not seen.showing:
                continue
            labels += 1
            self.assertEqual(seen.text, seen.name, "%s: the text interface of %r" % (page, seen.name))
            self.assertEqual(seen.count, len(seen.name), "%s: %r" % (page, seen.name))
            # A tool finds where the text is drawn by its characters' boxes.
            first = Box(*seen.node.queryText().getCharacterExtents(0, pyatspi.DESKTOP_COORDS))
            self.assertTrue(overlaps(first, seen.box), "%s: the first character of %r lies at %r, the label at %r" % (
                page, seen.name, first, (seen.box.x, seen.box.y, seen.box.width, seen.box.height)))
        self.assertGreater(labels, 3, page)
        self.check_boundaries(page, tree)
        return beyond

    def check_boundaries(self, page, tree):
        """Every label and field answers every boundary before, at and after its start and its end,
        as a screen reader asks when it reads by word, sentence or line: with the text between the
        offsets it gives, the item at the end reaching the end and the one at the start beginning
        there. A call the program does not answer fails on the bus's own timeout."""
        for seen in tree:
            if seen.role != pyatspi.ROLE_LABEL and seen.role not in TEXT_INPUT_ROLES:
                continue
            text = seen.node.queryText()
            count = text.characterCount
            for offset in {0, count}:
                for name, boundary in BOUNDARIES.items():
                    what = "%s: %s at %d of the %s %r" % (page, name, offset, seen.role_name, seen.name)
                    for ask in (text.getTextBeforeOffset, text.getTextAtOffset, text.getTextAfterOffset):
                        found, start, end = ask(offset, boundary)
                        self.assertTrue(0 <= start <= end <= count, "%s: %s gives %d..%d" % (what, ask.__name__,
                                                                                              start, end))
                        self.assertEqual(found, text.getText(start, end), "%s: %s" % (what, ask.__name__))
                    _, start, end = text.getTextAtOffset(offset, boundary)
                    if offset == count:
                        self.assertEqual(end, count, what)
                    else:
                        self.assertEqual(start, 0, what)
                        self.assertGreater(end, 0, what)

    def label_box(self, found):
        """The box of the first label whose name `found` accepts, waited for. Reads the labels only,
        so a tool that reads this has met no picture yet."""
        def read():
            for node in walk(self.app):
                if node.getRole() == pyatspi.ROLE_LABEL and found(node.name):
                    return node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return None

        box = eventually(read)
        self.assertIsNotNone(box, "no such label")
        return box

    def view_top(self, title):
        """Where a page's scroll view starts: 16 px below the page's title, on the library and on
        the settings page alike."""
        box = self.label_box(lambda name: name == title)
        return box.y + box.height + 16

    def header_nodes(self, top):
        """The shown texts that lie wholly above `top` before the page is scrolled: the window's and
        the page's headers, which never scroll. Reads the labels only, so a tool that reads this
        has met no picture yet."""
        def read():
            out = set()
            for node in walk(self.app):
                if node.getRole() != pyatspi.ROLE_LABEL or not node.getState().contains(pyatspi.STATE_SHOWING):
                    continue
                box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                if box.y + box.height <= top:
                    out.add((pyatspi.ROLE_LABEL, node.name, box.x, box.y))
            return out

        header = eventually(read)
        self.assertTrue(header, "no header above the scroll view")
        return header

    def check_clipped(self, page, top, header):
        """No text or picture that the page's scroll view, starting at `top`, clips away wholly is
        shown: what lies wholly above it is a header's."""
        tree = self.seen()
        frame = self.frame()
        for seen in tree:
            if not seen.showing or seen.box is None:
                continue
            self.assertTrue(overlaps(seen.box, frame), "%s: the %s %r at %d,%d is shown outside the window" % (
                page, seen.role_name, seen.name, seen.box.x, seen.box.y))
            if seen.box.y + seen.box.height > top:
                continue
            self.assertIn((seen.role, seen.name, seen.box.x, seen.box.y), header,
                          "%s: the %s %r at y %d..%d is shown above the scroll view's top at %d" % (
                              page, seen.role_name, seen.name, seen.box.y, seen.box.y + seen.box.height, top))
        return tree


class ProgramUnderATool(UnderATool):
    """One clip, in the library, the editor and the settings page."""

    @classmethod
    def setUpClass(cls):
        def one_clip(clips):
            subprocess.run(
                ["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                 "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2", "-c:v", "libx264",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", os.path.join(clips, "Match point.mp4")],
                check=True)

        cls.launch(one_clip)

    def test_library_editor_and_settings(self):
        self.assertIsNotNone(self.app, "the program does not appear on the AT-SPI bus")

        # Library.
        self.label("Clips")
        title = self.label("Match point")
        self.check_page("library")

        # Editor, once the clip has opened (its length shows): a tool's focus on every label, and
        # then Escape still leaves the editor.
        self.click(*centre(title))
        set_out = self.label("Set out").queryText()
        self.label("/ 0:02.00")
        self.assertEqual(set_out.getTextAtOffset(7, pyatspi.TEXT_BOUNDARY_WORD_START), ("out", 4, 7))
        self.assertEqual(set_out.getTextBeforeOffset(7, pyatspi.TEXT_BOUNDARY_WORD_START), ("Set ", 0, 4))
        self.assertEqual(set_out.getTextAtOffset(7, pyatspi.TEXT_BOUNDARY_CHAR), ("", 7, 7))
        self.check_page("editor")
        for seen in shown_labels(self.seen()):
            self.assertFalse(seen.node.queryComponent().grabFocus(), "%r took the focus" % seen.name)
        self.press("Escape")
        left = eventually(lambda: not any(seen.name == "Set out" for seen in shown_labels(self.read_tree())))
        self.assertTrue(left, "Escape did not reach the editor")
        self.label("Clips")
        # Made again while the tool is connected, the library still shows it nothing else.
        self.check_page("library again")

        # Settings, through the header's last button: 34 px wide, 22 px from the window's right
        # edge, level with the header's title.
        frame = self.frame()
        _, header_middle = centre(self.label("Galvony"))
        self.click(frame.x + frame.width - 22 - 17, header_middle)
        self.label("Settings")
        settings_top = self.view_top("Settings")
        settings_header = self.header_nodes(settings_top)
        # The page is taller than the window: the Medal section starts below it, and shows once the
        # page is scrolled to it.
        beyond = self.check_page("settings")
        self.assertIn("Medal", [seen.name for seen in beyond])
        program_world.xdotool("mousemove", "--sync", *map(str, centre(self.app.getChildAtIndex(0))))

        def scrolled_to_medal():
            program_world.xdotool("click", "5")
            return any(seen.name == "Medal" for seen in shown_labels(self.read_tree()))

        self.assertTrue(eventually(scrolled_to_medal), "no label 'Medal' on show after scrolling")
        self.check_page("settings scrolled")

        # Scrolled to its end, the page's first settings lie above its scroll view, under its
        # header, still inside the window: a tool hears none of them as shown.
        read = []

        def at_end():
            program_world.xdotool("click", "--repeat", "20", "5")
            now = [(seen.name, seen.box.y) for seen in shown_labels(self.read_tree())]
            still = bool(read) and now == read[-1]
            read.append(now)
            return still

        self.assertTrue(eventually(at_end), "the settings page did not come to its end")
        tree = self.check_clipped("settings at its end", settings_top, settings_header)
        frame = self.frame()
        hidden = [seen.name for seen in tree if seen.role == pyatspi.ROLE_LABEL
                  and frame.y < seen.box.y + seen.box.height <= settings_top
                  and (seen.role, seen.name, seen.box.x, seen.box.y) not in settings_header]
        self.assertTrue(hidden, "no setting lies under the header at the page's end")

        # The sign-in form's first field, as a tool edits and selects in it.
        field = eventually(lambda: next(seen.node for seen in self.read_tree()
                                        if seen.role == pyatspi.ROLE_TEXT and seen.name == "Email or username"))
        self.assertIsNotNone(field, "the email field")
        field.queryEditableText().setTextContents(EMOJI)
        text = field.queryText()
        self.assertTrue(eventually(lambda: text.getText(0, -1) == EMOJI))
        self.assertEqual(text.characterCount, 3)
        text.setSelection(0, 2, 3)
        start, end = text.getSelection(0)
        self.assertEqual((start, end), (2, 3))
        self.assertEqual(text.getText(start, end), "z")
        text.setCaretOffset(2)
        self.assertEqual(text.caretOffset, 2)

        self.check_signing_in(field)

    def find_input(self, role, name):
        found = eventually(lambda: next(seen.node for seen in self.read_tree()
                                        if seen.role == role and seen.name == name))
        self.assertIsNotNone(found, "no input %r" % name)
        return found

    def check_signing_in(self, email):
        """Signing in with a password typed and sent, and with one a tool sets, as a listener on the
        bus hears it: the password's events carry its mask, and the password is in no event."""
        heard = []

        def listen(event):
            try:
                role = event.source.getRole()
            except Exception:  # noqa: BLE001 - a source gone already
                role = None
            heard.append((event.type, role, event.any_data))

        pyatspi.Registry.registerEventListener(listen, "object:text-changed")
        self.addCleanup(pyatspi.Registry.deregisterEventListener, listen, "object:text-changed")
        editor = email.queryEditableText()

        # The program learns of a listener in its own time: until it sends, edit the login again.
        def heard_login():
            editor.setTextContents("")
            editor.setTextContents("ann smith")
            return hear(lambda: any(data == "ann smith" for _, _, data in heard), 1.0)

        self.assertTrue(eventually(heard_login), "no event for the login reached the listener")
        login = email.queryText()
        self.assertEqual(login.getTextAtOffset(9, pyatspi.TEXT_BOUNDARY_SENTENCE_START), ("ann smith", 0, 9))
        self.assertEqual(login.getTextAtOffset(9, pyatspi.TEXT_BOUNDARY_WORD_START), ("smith", 4, 9))

        password = self.find_input(pyatspi.ROLE_PASSWORD_TEXT, "Password")
        text = password.queryText()
        # Typed and sent with Enter: the form empties the field at once. The sign-in fails without
        # a network, and the field takes typing again.
        self.assertTrue(password.queryComponent().grabFocus())
        self.type_keys("wrongpw")
        self.assertTrue(eventually(lambda: text.characterCount == 7), "the typed password")
        self.press("Return")
        self.assertTrue(eventually(lambda: text.characterCount == 0), "the form did not empty the password")
        self.assertTrue(eventually(lambda: password.getState().contains(pyatspi.STATE_ENABLED)))
        # Set by a tool.
        password.queryEditableText().setTextContents("hunter22")
        self.assertTrue(eventually(lambda: text.characterCount == 8), "the password a tool set")
        mask = text.getText(0, -1)[0]
        self.assertEqual(text.getText(0, -1), mask * 8)

        def heard_password():
            own = [(kind, data) for kind, role, data in heard if role == pyatspi.ROLE_PASSWORD_TEXT]
            return ("object:text-changed:delete", mask * 7) in own and ("object:text-changed:insert", mask * 8) in own

        hear(heard_password, PATIENCE)
        for kind, role, data in heard:
            for secret in ("wrongpw", "hunter22"):
                self.assertNotIn(secret, str(data), "%s carries the password" % kind)
            if role == pyatspi.ROLE_PASSWORD_TEXT:
                self.assertEqual(str(data), mask * len(data), "%s of the password" % kind)
        self.assertTrue(heard_password(), "the password's own events, masked, did not arrive: %r" % (heard,))


class ManyClipsUnderATool(UnderATool):
    """A library of 2,001 clips that a tool starts reading right after a jump with the scroll bar,
    while the thumbnails still load, and keeps reading as a screen reader does: one client that
    listens to the program's events and keeps what it read of each node."""

    @classmethod
    def setUpClass(cls):
        def many_clips(clips):
            first = os.path.join(clips, "Clip 0000.mp4")
            subprocess.run(
                ["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30",
                 "-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", "-c:v", "libx264",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", first],
                check=True)
            for number in range(1, 2001):
                os.link(first, os.path.join(clips, "Clip %04d.mp4" % number))

        cls.launch(many_clips)

    def pump(self):
        """Hands the events that have come to the listeners, as a screen reader's loop does."""
        hear(lambda: True, 0)

    def jump(self, top, fraction):
        """Presses the library's scroll bar at this fraction of its height: the view jumps there."""
        frame = self.frame()
        bottom = frame.y + frame.height
        self.click(frame.x + frame.width - 4, int(top + (bottom - top) * fraction))

    def check_pictures(self, where, tree, top):
        """Every picture a tool meets has a place: a Component interface and a box; and one that
        lies in the view, below `top`, shows. (AT-SPI tells a picture that is not there from one
        scrolled away by neither VISIBLE nor SHOWING.)"""
        frame = self.frame()
        view = Box(frame.x, top, frame.width, frame.y + frame.height - top)
        for seen in tree:
            if seen.role != pyatspi.ROLE_IMAGE:
                continue
            what = "%s: the picture %r" % (where, seen.name)
            self.assertTrue(seen.placed, what + " has no Component interface")
            self.assertTrue(seen.box.width > 0 and seen.box.height > 0, what + " has no extent")
            # More than a rounded pixel of it in the view.
            inside = Box(seen.box.x, seen.box.y + 2, seen.box.width, seen.box.height - 4)
            if overlaps(inside, view):
                self.assertTrue(seen.showing, "%s at y %d..%d in the view shows nothing" % (
                    what, seen.box.y, seen.box.y + seen.box.height))

    def pictures_came(self, top):
        """The tree once every card that lies wholly in the view, below `top`, has its picture,
        read while the tool listens."""
        def read():
            self.pump()
            tree = self.read_tree()
            pictures = [seen for seen in tree if seen.role == pyatspi.ROLE_IMAGE and seen.showing and seen.placed]
            if not pictures:
                return None
            # A card's title lies below its thumbnail, 12 px into the info row under the card's
            # 1 px border.
            height = max(seen.box.height for seen in pictures)
            bottom = self.frame().y + self.frame().height
            whole = {seen.name for seen in shown_labels(tree) if seen.name.startswith("Clip ")
                     and seen.box.y - height - 20 >= top and seen.box.y + seen.box.height <= bottom}
            return tree if whole and whole <= {seen.name for seen in pictures} else None

        tree = eventually(read)
        self.assertIsNotNone(tree, "the thumbnails of the cards in view did not come")
        return tree

    def test_a_jump_through_the_library(self):
        self.assertIsNotNone(self.app, "the program does not appear on the AT-SPI bus")
        events = ("object:children-changed", "object:state-changed", "object:property-change")

        def listen(event):
            pass

        pyatspi.Registry.registerEventListener(listen, *events)
        self.addCleanup(pyatspi.Registry.deregisterEventListener, listen, *events)
        # The library has been read: its summary counts the clips.
        self.label_box(lambda name: name.startswith("2001 clips"))
        top = self.view_top("Clips")
        header = self.header_nodes(top)

        for where, fraction in (("the middle", 0.5), ("the end", 0.995)):
            self.jump(top, fraction)
            # At once, while the thumbnails load.
            self.pump()
            self.check_pictures("just after a jump to " + where, self.seen(), top)
            tree = self.pictures_came(top)
            self.check_pictures("at " + where + " with its thumbnails", tree, top)
            shown = [seen for seen in tree if seen.role == pyatspi.ROLE_IMAGE and seen.showing]
            self.assertTrue(shown, "no picture shows at " + where)
            self.check_clipped("the library at " + where, top, header)


if __name__ == "__main__":
    UnderATool.program = sys.argv.pop(1)
    # pyatspi's own calls into the library are what warn.
    unittest.main(warnings="ignore")
