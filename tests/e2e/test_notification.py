"""Desktop notifications asked for by the page of the default server."""

import json
import os
import signal
import threading

from bridge_support import OPENED_URL, DocumentSteps, start_local_pages
from tovira_e2e import Response, holds_for, wait_until, world_options
from tovira_e2e import dbus_peers
from tovira_e2e.pages import reporting_page, start_on_page

MENU = ["Ouvrir Tovira", "Recharger", "Quitter"]
# The longest summary and body sent, in bytes of UTF-8.
LONGEST_TEXT = 4096
MARKUP_BODY = '<a href="https://evil.example/">clic</a> & <b>gras</b>'

NOTIFYING_SCRIPT = """
<script>
const MARKUP_BODY = %s;
(async () => {
  // The permission becomes "granted" once the page script has asked the program.
  for (let i = 0; i < 200 && Notification.permission !== "granted"; i++)
    await new Promise(resolve => setTimeout(resolve, 25));
  const seen = Notification.permission;
  const asked = await Notification.requestPermission();
  new Notification("Nouveau message", {body: "Vous avez un message"});
  new Notification("Sans corps");
  new Notification("Avec son", {icon: "mail-unread", sound: "message-new-instant"});
  new Notification("", {body: "Sans titre"});
  new Notification("Balises", {body: MARKUP_BODY});
  fetch("/__report", {method: "POST",
    body: JSON.stringify({event: "notified", permission: seen, asked: asked})});
})();
</script>
""" % json.dumps(MARKUP_BODY)


def test_page_notification_reaches_the_notification_server(world):
    start_on_page(world, url="https://app.tovira.example/notifier", path="/notifier",
                  page=reporting_page(body=NOTIFYING_SCRIPT))
    report = world.log.wait_report(lambda r: isinstance(r, dict) and r.get("event") == "notified",
                                   timeout=20)
    assert (report["permission"], report["asked"]) == ("granted", "granted"), report
    # Each is sent on a task of its own, so they may arrive in either order.
    by_summary = {n["summary"]: n for n in world.notifications.wait_notifications(5)}
    first, second, third, untitled = (by_summary.get(summary)
                                      for summary in ("Nouveau message", "Sans corps", "Avec son", "Tovira"))
    assert first and second and third and untitled, by_summary
    expected = {"app_name": "tovira", "replaces_id": 0, "app_icon": "tovira", "actions": [],
                "hints": {}, "expire_timeout": -1}
    for notification in (first, second, untitled):
        assert {key: notification[key] for key in expected} == expected, notification
    assert first["body"] == "Vous avez un message" and second["body"] == "", by_summary
    # Without a title, the summary is the product name.
    assert untitled["body"] == "Sans titre", untitled
    # The page's icon and sound options are handed on.
    assert third["app_icon"] == "mail-unread", third
    assert third["hints"] == {"sound-name": "message-new-instant"}, third
    # A server that does not advertise body markup gets the body as the page gave it.
    assert by_summary["Balises"]["body"] == MARKUP_BODY, by_summary["Balises"]
    # One call for each notification, and no more.
    holds_for(lambda: len(world.notifications.notifications()) == 5, 0.5,
              message=lambda: f"more calls: {world.notifications.notifications()}")


def shown(received):
    """Received summaries and bodies, long ones by their start and length in bytes."""
    def short(text):
        return text if len(text) <= 60 else f"{text[:30]}... ({len(text.encode())} bytes)"
    return {short(summary): short(body) for summary, body in received.items()}


def notifying_page(script):
    """A page of the default server that runs script (the body of an async function)."""
    return reporting_page(body=f"<script>(async () => {{ {script} }})();</script>")


def quit_and_check_state(world, program):
    """Quits from the tray: status 0, and the window's state written."""
    world.tray.wait_menu(MENU).click("Quitter")
    assert program.wait(15) == 0, program.describe()
    with open(world.window_state_file) as f:
        assert list(json.load(f)) == ["main"]


# (title, body) as the page's expressions, and (summary, body) as the server gets them:
# each cut to its longest length at the last whole character that fits.
CUT_CASES = [
    (("'Nouveau message'", "'x'.repeat(40 * 2 ** 20)"), ("Nouveau message", "x" * LONGEST_TEXT)),
    (("'€'.repeat(2000)", "'a' + 'é'.repeat(3000)"), ("€" * 1365, "a" + "é" * 2047)),
    (("'Juste'", "'é'.repeat(2048)"), ("Juste", "é" * 2048)),
]


def test_long_texts_are_cut_and_the_program_lives_on(world):
    script = "\n".join(f"new Notification({title}, {{body: {body}}});" for (title, body), _ in CUT_CASES)
    program, _window = start_on_page(world, page=notifying_page(script))
    received = {n["summary"]: n["body"] for n in world.notifications.wait_notifications(len(CUT_CASES))}
    assert received == dict(expected for _, expected in CUT_CASES), shown(received)
    program.expect_alive_for(0.5)
    quit_and_check_state(world, program)


@world_options(max_message_size=4096)
def test_the_bus_dropping_the_notification_connection_leaves_the_tray_working(world):
    # The bus ends the connection that sends a message over its limit: a notification
    # whose body still fills the longest length, once cut, is such a message.
    gate = threading.Event()
    world.site.add("/__suite",
                   lambda request: Response("ok") if gate.wait(20) else Response("", status=504))
    script = """
      new Notification("Avant");
      new Notification("Trop long", {body: "x".repeat(5000)});
      await fetch("/__suite");
      new Notification("Après");
    """
    program, _window = start_on_page(world, page=notifying_page(script))
    (before,) = world.notifications.wait_notifications(1)
    assert before["summary"] == "Avant", before
    wait_until(lambda: dbus_peers.name_owner(world.client, before["sender"]) is None, 10,
               message="the bus to drop the connection that sent the long notification")
    program.expect_alive_for(0.5)
    gate.set()
    # The next notification goes out over a new connection.
    def summaries():
        return [n["summary"] for n in world.notifications.notifications()]
    wait_until(lambda: summaries() == ["Avant", "Après"], 10,
               message=lambda: f"Après; got {summaries()}")
    after = world.notifications.notifications()[1]
    assert after["sender"] != before["sender"], after
    quit_and_check_state(world, program)


@world_options(notification_capabilities=["body", "body-markup", "icon-static"])
def test_a_server_showing_body_markup_gets_the_body_as_text(world):
    cases = [
        ("Lien", MARKUP_BODY,
         "&lt;a href=\"https://evil.example/\"&gt;clic&lt;/a&gt; &amp; &lt;b&gt;gras&lt;/b&gt;"),
        # The summary is never markup; text that looks escaped stays text.
        ("<b>Titre</b>", "Déjà &amp; échappé", "Déjà &amp;amp; échappé"),
        # Cut first, then escaped: no entity is ever cut in two.
        ("Esperluettes", "&" * 5000, "&amp;" * LONGEST_TEXT),
    ]
    script = "\n".join(f"new Notification({json.dumps(title)}, {{body: {json.dumps(body)}}});"
                        for title, body, _ in cases)
    start_on_page(world, page=notifying_page(script))
    received = {n["summary"]: n["body"] for n in world.notifications.wait_notifications(len(cases))}
    assert received == {title: text for title, _, text in cases}, shown(received)


def start_local_steps(world, steps):
    """tovira-local-pages on documents.html, its steps held back until released."""
    served = DocumentSteps(world, steps, gated=True)
    program = start_local_pages(world)
    window = world.wait_main_window(program, timeout=30)
    served.wait_load()
    return served, program, window


def notify_step(index):
    return {"id": f"notify-{index}", "command": "plugin:notification|notify", "kind": "json",
            "json": {"options": {"title": f"Message {index}"}}}


OTHER_STEPS = [
    {"id": "document", "name": "note.txt", "kind": "bytes", "text": "contenu"},
    {"id": "open_url", "command": "plugin:opener|open_url", "kind": "json",
     "json": {"url": OPENED_URL}},
]
ALL_ANSWERED = {"ok": True, "value": None}


def test_the_bus_going_away_leaves_the_window_and_its_page(world):
    steps, program, window = start_local_steps(world, [notify_step(1), *OTHER_STEPS])
    world.tray.wait_menu(MENU)
    world.stop_bus()
    program.expect_alive_for(2)
    assert window.is_mapped()
    # The page goes on: its calls are answered, a notification with no bus included.
    steps.release()
    assert steps.wait_answers() == {step["id"]: ALL_ANSWERED for step in steps.steps}
    calls = world.launchers.wait_calls(2)
    assert sorted(c["argv"][0] for c in calls) == sorted(
        [os.path.join(world.documents_dir, "note.txt"), OPENED_URL]), calls
    program.expect_alive_for(0.5)
    # The tray went with the bus; the session's end (SIGTERM) still ends the program as
    # Quitter does, without waiting on the dead bus.
    program.signal(signal.SIGTERM)
    assert program.wait(15) == 0, program.describe()
    with open(world.window_state_file) as f:
        assert json.load(f)["main"]["visible"] is True


@world_options(notify_replies=False)
def test_a_server_that_never_answers_delays_nothing_else(world):
    notifications = [notify_step(index) for index in range(1, 9)]
    steps, program, _window = start_local_steps(world, [*notifications, *OTHER_STEPS])
    steps.release()
    # The bus gives up on an unanswered call after about 25 s; every wait here ends
    # well before that.
    sent = world.notifications.wait_notifications(len(notifications), timeout=10)
    assert sorted(n["summary"] for n in sent) == sorted(f"Message {i}" for i in range(1, 9))
    answers = steps.wait_answers(timeout=10)
    assert answers == {step["id"]: ALL_ANSWERED for step in steps.steps}, answers
    calls = world.launchers.wait_calls(2, timeout=5)
    assert sorted(c["argv"][0] for c in calls) == sorted(
        [os.path.join(world.documents_dir, "note.txt"), OPENED_URL]), calls
    # Nor does it hold up the exit, with its calls still unanswered.
    quit_and_check_state(world, program)
