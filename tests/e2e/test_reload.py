""""Recharger" after a load that failed: the window shows the engine's error page, which
has nothing of its own to reload, and the tray's reload must reach the server again."""

import os

from tovira_e2e import Response, wait_until
from tovira_e2e.pages import START_PATH, START_URL, is_load, reporting_page, start_on_page
from tovira_e2e.pages import start_page_requests as page_requests

MENU = ["Ouvrir Tovira", "Recharger", "Quitter"]

# Reports its load, then follows a link to a scheme that nothing handles. The link is not
# displayed, so the page draws nothing, as the reporting page does.
LEAVING_PAGE = reporting_page(
    body='<a id="lien" href="inconnu:quelque-part/ailleurs" style="display: none">lien</a>',
    then='    document.getElementById("lien").click();')

# Reports its load, then, once per tab, follows a link to a file that the server sends as
# an attachment: a download, after which the page stays as it was.
DOWNLOADING_PAGE = reporting_page(
    body='<a id="lien" href="/rapport.txt" style="display: none">lien</a>',
    then="""    if (sessionStorage.getItem("telecharge")) return;
    sessionStorage.setItem("telecharge", "1");
    document.getElementById("lien").click();""")


def loads(world):
    return [r for r in world.log.reports() if is_load(r)]


def wait_loads(world, count):
    return wait_until(lambda: len(loads(world)) >= count and loads(world), 30,
                      message=lambda: f"{count} page load(s) reported; reports: "
                                      f"{world.log.reports()}; log: {world.log.summary()}")


def wait_error_page(window):
    # The test pages draw nothing; the engine's error page writes why the load failed.
    wait_until(lambda: not window.is_blank(), 20, message="the engine's error page")


def test_reload_after_starting_with_the_server_down_loads_the_page(world):
    world.site.add(START_PATH, reporting_page())
    world.servers.stop()
    program = world.start_program(url=START_URL)
    window = world.wait_main_window(program, timeout=30)
    item = world.tray.wait_menu(MENU, timeout=15)
    wait_error_page(window)
    assert not page_requests(world)

    world.servers.start()
    item.click("Recharger")
    world.log.wait_requests(1, host="app.tovira.example", path=START_PATH, method="GET")
    assert [r["href"] for r in wait_loads(world, 1)] == [START_URL]
    wait_until(window.is_blank, 20, message="the error page to give way to the page")

    # Loaded at last, the page reloads as any page does.
    item.click("Recharger")
    world.log.wait_requests(2, host="app.tovira.example", path=START_PATH, method="GET")
    assert [r["href"] for r in wait_loads(world, 2)] == [START_URL] * 2
    assert program.alive()


def test_reload_tries_again_while_the_server_is_away_and_loads_once_it_is_back(world):
    program, window = start_on_page(world)
    item = world.tray.wait_menu(MENU, timeout=15)

    world.servers.turn_away()
    item.click("Recharger")  # the page's own reload, which now fails
    world.log.wait_turned_away(1)
    wait_error_page(window)

    # Still away: each Recharger is a new attempt that reaches the server.
    for _attempt in range(2):
        tried = world.log.turned_away()
        item.click("Recharger")
        world.log.wait_turned_away(tried + 1)

    world.servers.serve()
    item.click("Recharger")
    world.log.wait_requests(2, host="app.tovira.example", path=START_PATH, method="GET")
    assert [r["href"] for r in wait_loads(world, 2)] == [START_URL] * 2
    wait_until(window.is_blank, 20, message="the error page to give way to the page")
    assert program.alive()


def test_reload_after_a_link_to_an_unknown_scheme_brings_back_the_page(world):
    # The address of the failed load cannot load at all: the page the user was on is
    # what "Recharger" gives back.
    served = []

    def page(request):
        served.append(request)
        return LEAVING_PAGE if len(served) == 1 else reporting_page()

    world.site.add(START_PATH, page)
    program = world.start_program(url=START_URL)
    window = world.wait_main_window(program, timeout=30)
    item = world.tray.wait_menu(MENU, timeout=15)
    wait_loads(world, 1)
    wait_error_page(window)

    item.click("Recharger")
    world.log.wait_requests(2, host="app.tovira.example", path=START_PATH, method="GET")
    assert [r["href"] for r in wait_loads(world, 2)] == [START_URL] * 2
    wait_until(window.is_blank, 20, message="the error page to give way to the page")
    assert not world.launchers.calls()
    assert program.alive()


def test_reload_after_a_download_reloads_the_page_and_not_the_file(world):
    # The download's load ends without a page, yet the page stays: that is no failure.
    world.site.add(START_PATH, DOWNLOADING_PAGE)
    world.site.add("/rapport.txt", Response("contenu", content_type="text/plain", headers={
        "Content-Disposition": 'attachment; filename="rapport.txt"'}))
    program = world.start_program(url=START_URL)
    world.wait_main_window(program, timeout=30)
    item = world.tray.wait_menu(MENU, timeout=15)
    world.log.wait_requests(1, host="app.tovira.example", path="/rapport.txt")

    def downloaded():
        return [os.path.join(folder, name) for folder, _folders, names in os.walk(world.path("home"))
                for name in names if name == "rapport.txt"]
    wait_until(downloaded, 15, message="the downloaded file")

    item.click("Recharger")
    world.log.wait_requests(2, host="app.tovira.example", path=START_PATH, method="GET")
    assert [r["href"] for r in wait_loads(world, 2)] == [START_URL] * 2
    assert len(world.log.requests(path="/rapport.txt")) == 1, world.log.summary()
    assert program.alive()
