"""The built program in a world of a test's own, read from outside over AT-SPI as a screen reader
reads it.

The world: folders, a D-Bus session with its AT-SPI bus and an unlocked secret store, and an X server,
all of this test's own, so nothing else on the machine sees the tool and no other test's window lies
under a click. A script calls `enter()` first, before it imports pyatspi: it runs the script again
inside the world's D-Bus session, then starts the X server and the secret store.
"""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Generous: the machine may be busy; a passing run takes a fraction of it.
PATIENCE = 60.0

WORLD_FOLDERS = ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR")
WORLD = "GALVONY_ATSPI_WORLD"


def eventually(find, limit=PATIENCE):
    """The first true value `find` gives within the limit, else None. A node that goes away while
    it is read counts as not found yet."""
    deadline = time.monotonic() + limit
    while True:
        try:
            found = find()
        except Exception:  # noqa: BLE001 - AT-SPI raises whatever D-Bus gave it
            found = None
        if found:
            return found
        if time.monotonic() > deadline:
            return None
        time.sleep(0.2)


def enter_world():
    """Makes the test's folders and runs this script again inside a D-Bus session of its own, so
    the session's services (the AT-SPI bus, the secret store) live in those folders too."""
    world = tempfile.mkdtemp(prefix="galvony-atspi-")
    for name in WORLD_FOLDERS:
        folder = os.path.join(world, name.lower())
        os.makedirs(folder, mode=0o700)
        os.environ[name] = folder
    os.environ[WORLD] = world
    status = subprocess.run(["dbus-run-session", "--", sys.executable, *sys.argv], check=False).returncode
    # A service that was still stopping may write a last file.
    for _ in range(10):
        shutil.rmtree(world, ignore_errors=True)
        if not os.path.exists(world):
            break
        time.sleep(0.5)
    sys.exit(status)


def start(argv, **kwargs):
    """A process that is stopped when this script ends."""
    process = subprocess.Popen(argv, **kwargs)

    def stop():
        process.terminate()
        try:
            process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    atexit.register(stop)
    return process


def start_x_server():
    """Starts Xvfb on a free display, which it names itself, and points DISPLAY at it. The server
    stays as it is when its last client goes (a program that ends, the AT-SPI launcher that sets its
    property and leaves): while it resets it refuses the next program."""
    read, write = os.pipe()
    start(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
          pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as told:
        number = told.readline().strip()
    if not number:
        sys.exit("Xvfb did not start")
    os.environ["DISPLAY"] = ":" + number


def start_secret_store():
    """An unlocked login keyring, as the program reads its accounts from one on starting."""
    keyring = start(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keyring.stdin.write(b"galvony-test")
    keyring.stdin.close()

    def owned():
        asked = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"], capture_output=True, text=True)
        return "true" in asked.stdout

    if not eventually(owned):
        sys.exit("the secret store did not start")


def enter():
    """The world, made on the first call and entered on the second, inside its D-Bus session."""
    if WORLD not in os.environ:
        enter_world()
    start_x_server()
    start_secret_store()


def world():
    return os.environ[WORLD]


def clips_folder():
    """The program's settings, with recording waiting for a game so that nothing is captured
    meanwhile, and its clips folder, made."""
    config = os.path.join(os.environ["XDG_CONFIG_HOME"], "Galvony")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "settings.json"), "w") as f:
        json.dump({"capture": "game"}, f)
    clips = os.path.join(os.environ["HOME"], "Videos", "Galvony")
    os.makedirs(clips, exist_ok=True)
    return clips


def assistive_tools_on(on=True):
    """As a screen reader does on starting: the bus says assistive tools are about (or, given False,
    that they are gone). A program reads it when it starts."""
    subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
         "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
         "variant:boolean:" + ("true" if on else "false")],
        check=True, stdout=subprocess.DEVNULL)


def make_still_clip(path, seconds):
    """A still picture at one frame a second, 128 x 72, video only, as ffmpeg writes it: a clip of
    hours made in seconds."""
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=0x336699:size=128x72:rate=1",
         "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path],
        check=True)


def offline_environment():
    """The environment with every proxy at a port that refuses: no request leaves the machine, and a
    sign-in fails at once."""
    offline = dict(os.environ, no_proxy="", NO_PROXY="")
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        offline[name] = "http://127.0.0.1:9"
    return offline


def application_of(pid):
    """The program's node on the AT-SPI bus, or None."""
    import pyatspi
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def walk(node):
    """Every node below `node`, depth first."""
    out = []
    pending = [node]
    while pending:
        current = pending.pop()
        out.append(current)
        children = [current.getChildAtIndex(i) for i in range(current.childCount)]
        pending.extend(child for child in reversed(children) if child is not None)
    return out


def centre(node):
    import pyatspi
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x + box.width // 2, box.y + box.height // 2


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, stdout=subprocess.DEVNULL)


def click(x, y):
    # A move to where the pointer already is never ends with --sync: it waits for a motion.
    where = subprocess.run(["xdotool", "getmouselocation", "--shell"], check=True, capture_output=True,
                           text=True).stdout.split()
    if "X=%d" % x in where and "Y=%d" % y in where:
        # What came under a resting pointer the user looks at before clicking it: the program holds a
        # press made sooner, as not aimed at what came.
        xdotool("sleep", "0.5", "click", "1")
    else:
        xdotool("mousemove", "--sync", str(x), str(y), "click", "1")
