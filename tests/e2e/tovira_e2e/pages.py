"""Scenario pages that tell the test what happened inside the web view."""

import html
import json


def reporting_page(title="Page de test", report=None, body="", then=""):
    """A page that posts {"event": "load", "href": ..., **report} to /__report of its
    own origin when its script runs, which proves it was shown by the web engine and
    not merely fetched. then: statements run once the report has been posted."""
    data = json.dumps(report or {})
    after = f"\n  .then(() => {{\n{then}\n  }})" if then else ""
    return f"""<!DOCTYPE html>
<html lang="fr"><head><meta charset="utf-8"><title>{html.escape(title)}</title></head>
<body>{body}
<script>
fetch("/__report", {{method: "POST", headers: {{"Content-Type": "application/json"}},
  body: JSON.stringify(Object.assign({{event: "load", href: location.href}}, {data}))}}){after};
</script>
</body></html>
"""


START_PATH = "/accueil"
START_URL = "https://app.tovira.example" + START_PATH


def is_load(report):
    return isinstance(report, dict) and report.get("event") == "load"


def start_on_page(world, url=START_URL, path=START_PATH, page=None, **start_options):
    """Starts the program on url, served at path by page (a reporting page when None);
    returns the program and its window once the page has reported its load."""
    world.site.add(path, page if page is not None else reporting_page())
    program = world.start_program(url=url, **start_options)
    window = world.wait_main_window(program, timeout=30)
    report = world.log.wait_report(is_load, timeout=30)
    assert report["href"] == url, report
    return program, window


def start_page_requests(world, path=START_PATH):
    """The GETs of the start page that reached the server."""
    return world.log.requests(host="app.tovira.example", path=path, method="GET")
