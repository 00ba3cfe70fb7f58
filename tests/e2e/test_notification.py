"""Desktop notifications asked for by the page of the default server."""

from tovira_e2e import holds_for
from tovira_e2e.pages import reporting_page, start_on_page

NOTIFYING_SCRIPT = """
<script>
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
  fetch("/__report", {method: "POST",
    body: JSON.stringify({event: "notified", permission: seen, asked: asked})});
})();
</script>
"""


def test_page_notification_reaches_the_notification_server(world):
    start_on_page(world, url="https://app.tovira.example/notifier", path="/notifier",
                  page=reporting_page(body=NOTIFYING_SCRIPT))
    report = world.log.wait_report(lambda r: isinstance(r, dict) and r.get("event") == "notified",
                                   timeout=20)
    assert (report["permission"], report["asked"]) == ("granted", "granted"), report
    # Each is sent on a task of its own, so they may arrive in either order.
    by_summary = {n["summary"]: n for n in world.notifications.wait_notifications(4)}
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
    # One call for each notification, and no more.
    holds_for(lambda: len(world.notifications.notifications()) == 4, 0.5,
              message=lambda: f"more calls: {world.notifications.notifications()}")
