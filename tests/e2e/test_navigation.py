"""Which addresses load in the window and which go to the desktop's browser; requests
for new windows and the link clicks that the opener's page script takes.

The default server is https://app.tovira.example, so its domain is tovira.example. The
pages are steered (navigation_support): the test asks the page shown in the window to
click links, add frames, submit forms or call window.open, and watches the server's log,
the pages' reports and the recording launchers.
"""

import json
import os
import urllib.parse

from navigation_support import (Steering, assert_one_window, is_event, launcher_calls_after,
                                no_new_launcher_call, no_new_load)
from tovira_e2e import world_options

START = "https://app.tovira.example/depart"
EVIL_HOST = "tovira.example.evil.test"
DATA_FRAME = ("data:text/html,<script>fetch('https://app.tovira.example/__report', "
              "{method: 'POST', body: JSON.stringify({event: 'data-frame'})});</script>")


def start_steered(world, url=START, pages=()):
    """Starts the program on a steered page at url; returns (steering, program, page)."""
    steering = Steering(world)
    for key in (urllib.parse.urlsplit(url).path, *pages):
        steering.add_page(key)
    program = world.start_program(url=url)
    world.wait_main_window(program, timeout=30)
    page = steering.wait_load(url, timeout=30)
    return steering, program, page


def js(value):
    return json.dumps(value)


def site_key(url):
    """The site key that serves url's path on url's host only."""
    parts = urllib.parse.urlsplit(url)
    return parts.hostname + parts.path


def test_internal_links_load_in_the_window(world):
    # Each page clicks on to the next; all of them are in the window in turn.
    chain = [
        "https://app.tovira.example/autre-chemin",
        "https://tovira.example/domaine",
        "https://sub.tovira.example/sous-domaine",
        "https://deep.sub.tovira.example/profond",
        "http://app.tovira.example/en-clair",
    ]
    steering, program, page = start_steered(
        world, pages=[site_key(url) for url in chain])
    for url in chain:
        steering.send(page, f"tv.click({js(url)});")
        page = steering.wait_load(url)
        parts = urllib.parse.urlsplit(url)
        assert world.log.requests(host=parts.hostname, path=parts.path, method="GET",
                                  scheme=parts.scheme), world.log.summary()
    steering.still_there(page)
    assert world.launchers.calls() == [], world.launchers.calls()
    assert_one_window(world, program)


@world_options(hosts=[EVIL_HOST])
def test_external_links_open_in_the_browser_and_the_window_stays(world):
    steering, program, page = start_steered(world)
    external = [
        "https://foreign.test/",
        "https://xtovira.example/ailleurs",
        f"https://{EVIL_HOST}/ailleurs",
        # The domain with a final dot is another host name for the URL.
        "https://tovira.example./point-final",
        "http://foreign.test/en-clair?q=1#fin",
    ]
    for url in external:
        before = len(world.launchers.calls())
        result = steering.run(page, f"return tv.click({js(url)});")
        assert result == {"cancelled": False}, (url, result)
        calls = launcher_calls_after(world, before)
        assert [(c["program"], c["argv"]) for c in calls] == [("xdg-open", [url])], calls
    # The launcher runs detached: in a session of its own, its standard streams on the
    # null device.
    first = world.launchers.calls()[0]
    assert first["session_leader"], first
    assert first["stdio"] == ["/dev/null"] * 3, first

    no_new_load(steering, top=True)
    steering.still_there(page)
    for host in ("foreign.test", "xtovira.example", EVIL_HOST, "tovira.example."):
        assert not world.log.requests(host=host), world.log.summary()
    assert len(world.launchers.calls()) == len(external), world.launchers.calls()
    assert_one_window(world, program)


def test_external_frame_stays_empty_and_internal_frame_loads(world):
    steering, program, page = start_steered(world, pages=["sub.tovira.example/cadre-interne"])
    steering.run(page, 'return tv.frame("https://foreign.test/cadre");')
    calls = launcher_calls_after(world, 0)
    assert [(c["program"], c["argv"]) for c in calls] == \
        [("xdg-open", ["https://foreign.test/cadre"])], calls

    steering.run(page, 'return tv.frame("https://sub.tovira.example/cadre-interne");')
    frame = steering.wait_load("https://sub.tovira.example/cadre-interne", top=False)
    assert frame["page"] != page["page"]

    # Other schemes are the engine's business: a data: frame loads and reports.
    steering.run(page, f"return tv.frame({js(DATA_FRAME)});")
    world.log.wait_report(is_event("data-frame"))

    steering.still_there(page)
    assert not world.log.requests(host="foreign.test"), world.log.summary()
    assert len(world.launchers.calls()) == 1, world.launchers.calls()
    assert_one_window(world, program)


def test_start_host_is_allowed_beside_the_default_domain(world):
    steering, program, page = start_steered(
        world, url="https://foreign.test/depart",
        pages=["foreign.test/meme-hote", "foreign.test/en-clair", "sub.tovira.example/domaine"])
    for url in ["https://foreign.test/meme-hote", "http://foreign.test/en-clair"]:
        steering.send(page, f"tv.click({js(url)});")
        page = steering.wait_load(url)

    result = steering.run(page, 'return tv.click("https://other.foreign.test/voisin");')
    assert result == {"cancelled": False}, result
    calls = launcher_calls_after(world, 0)
    assert [(c["program"], c["argv"]) for c in calls] == \
        [("xdg-open", ["https://other.foreign.test/voisin"])], calls
    steering.still_there(page)
    assert not world.log.requests(host="other.foreign.test"), world.log.summary()

    steering.send(page, 'tv.click("https://sub.tovira.example/domaine");')
    steering.wait_load("https://sub.tovira.example/domaine")
    assert len(world.launchers.calls()) == 1, world.launchers.calls()
    assert_one_window(world, program)


def test_new_window_requests_never_open_a_window(world):
    steering, program, page = start_steered(
        world, pages=["sub.tovira.example/fenetre", "app.tovira.example/formulaire"])

    # The engine asks for a new window only while the page handles a user's click,
    # hence the gestures.
    for step, url in [('tv.open("https://foreign.test/fenetre");', "https://foreign.test/fenetre"),
                      # A link into another named window is not the opener's business.
                      ('tv.click("https://foreign.test/nommee", "autre");',
                       "https://foreign.test/nommee")]:
        before = len(world.launchers.calls())
        steering.send(page, step, gesture=True)
        calls = launcher_calls_after(world, before)
        assert [(c["program"], c["argv"]) for c in calls] == [("xdg-open", [url])], calls
    no_new_load(steering, top=True)
    steering.still_there(page)
    assert_one_window(world, program)

    # An internal address is loaded by the window itself.
    steering.send(page, 'tv.open("https://sub.tovira.example/fenetre");', gesture=True)
    page = steering.wait_load("https://sub.tovira.example/fenetre")
    assert world.log.requests(host="sub.tovira.example", path="/fenetre"), world.log.summary()
    assert_one_window(world, program)

    steering.send(page, 'tv.submit("https://app.tovira.example/formulaire", "_blank", '
                        '{champ: "valeur"});', gesture=True)
    page = steering.wait_load("https://app.tovira.example/formulaire?champ=valeur")
    assert world.log.requests(host="app.tovira.example", path="/formulaire"), world.log.summary()
    assert_one_window(world, program)

    # Any scheme but http and https belongs to the window: the new-window request for an
    # ftp address is loaded in place (the engine can only show its error page for it),
    # and nothing goes to the browser.
    before = len(world.launchers.calls())
    steering.send(page, 'tv.click("ftp://foreign.test/fichier", "_blank");', gesture=True)
    world.log.wait_report(is_event("hide", page=page["page"]))
    no_new_launcher_call(world, before)
    assert not world.log.requests(host="foreign.test"), world.log.summary()
    assert_one_window(world, program)
    assert program.alive(), program.describe()


def test_opener_script_sends_new_tab_clicks_to_the_launcher(world):
    steering, program, page = start_steered(world)

    # Taken by the page script: the click is cancelled and the address goes to the
    # launcher, internal or not.
    opened = [
        ('tv.click("https://foreign.test/onglet", "_blank")', "https://foreign.test/onglet"),
        ('tv.click("https://app.tovira.example/onglet-interne", "_blank")',
         "https://app.tovira.example/onglet-interne"),
        ('tv.click("https://foreign.test/imbrique", "_blank", {inner: true})',
         "https://foreign.test/imbrique"),
        ('tv.press("https://foreign.test/ctrl", {ctrlKey: true})', "https://foreign.test/ctrl"),
        ('tv.press("https://sub.tovira.example/maj", {shiftKey: true})',
         "https://sub.tovira.example/maj"),
        ('tv.click("mailto:equipe@tovira.example?subject=Bonjour", "_blank")',
         "mailto:equipe@tovira.example?subject=Bonjour"),
    ]
    for script, url in opened:
        before = len(world.launchers.calls())
        result = steering.run(page, f"return {script};")
        assert result == {"cancelled": True}, (script, result)
        calls = launcher_calls_after(world, before)
        assert [(c["program"], c["argv"]) for c in calls] == [("xdg-open", [url])], calls

    # Taken too, but outside what the page may open: nothing opens.
    before = len(world.launchers.calls())
    for script in ['tv.click("http://foreign.test/onglet-clair", "_blank")',
                   'tv.click("tel:+33123456789", "_blank")',
                   # Already cancelled by the page itself: the script leaves it alone.
                   'tv.click("https://foreign.test/annule", "_blank", {prevent: true})']:
        result = steering.run(page, f"return {script};")
        assert result == {"cancelled": True}, (script, result)
    no_new_launcher_call(world, before)

    # With Alt or Meta held the script stands aside; the click is an ordinary navigation,
    # which the navigation policy sends to the browser.
    for script, url in [
            ('tv.press("https://foreign.test/alt", {ctrlKey: true, altKey: true})',
             "https://foreign.test/alt"),
            ('tv.press("https://foreign.test/meta", {shiftKey: true, metaKey: true})',
             "https://foreign.test/meta")]:
        before = len(world.launchers.calls())
        result = steering.run(page, f"return {script};")
        assert result == {"cancelled": False}, (script, result)
        calls = launcher_calls_after(world, before)
        assert [(c["program"], c["argv"]) for c in calls] == [("xdg-open", [url])], calls

    no_new_load(steering, top=True)
    steering.still_there(page)
    assert not world.log.requests(host="foreign.test"), world.log.summary()
    assert not world.log.requests(path="/onglet-interne"), world.log.summary()
    assert not world.log.requests(host="sub.tovira.example"), world.log.summary()
    assert_one_window(world, program)


def test_launchers_are_tried_in_order(world):
    steering, program, page = start_steered(world)
    expected = [
        ("xdg-open", ["https://foreign.test/1"]),
        ("gio", ["open", "https://foreign.test/2"]),
        ("gnome-open", ["https://foreign.test/3"]),
        ("kde-open", ["--", "https://foreign.test/4"]),
    ]
    for number, (name, _argv) in enumerate(expected, start=1):
        steering.run(page, f'return tv.click("https://foreign.test/{number}");')
        launcher_calls_after(world, number - 1)
        # Gone for the next click, which must fall through to the next launcher.
        os.unlink(os.path.join(world.launchers.folder, name))
    no_new_launcher_call(world, len(expected), seconds=1.0)
    assert [(c["program"], c["argv"]) for c in world.launchers.calls()] == expected
    steering.still_there(page)
    assert program.alive(), program.describe()


@world_options(launchers=False)
def test_without_launchers_external_addresses_do_nothing_visible(world):
    steering, program, page = start_steered(world, pages=["sub.tovira.example/apres"])
    steering.run(page, 'return tv.click("https://foreign.test/lien");')
    steering.run(page, 'return tv.frame("https://foreign.test/cadre");')
    steering.run(page, 'return tv.click("https://foreign.test/onglet", "_blank");')
    steering.send(page, 'return tv.open("https://foreign.test/fenetre");', gesture=True)
    no_new_load(steering)
    steering.still_there(page)
    assert not world.log.requests(host="foreign.test"), world.log.summary()
    assert_one_window(world, program)

    # The window keeps working.
    steering.send(page, 'tv.click("https://sub.tovira.example/apres");')
    steering.wait_load("https://sub.tovira.example/apres")
    assert program.alive(), program.describe()
