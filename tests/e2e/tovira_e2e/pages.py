"""Scenario pages that tell the test what happened inside the web view."""

import html
import json


def reporting_page(title="Page de test", report=None, body=""):
    """A page that posts {"event": "load", "href": ..., **report} to /__report of its
    own origin when its script runs, which proves it was shown by the web engine and
    not merely fetched."""
    data = json.dumps(report or {})
    return f"""<!DOCTYPE html>
<html lang="fr"><head><meta charset="utf-8"><title>{html.escape(title)}</title></head>
<body>{body}
<script>
fetch("/__report", {{method: "POST", headers: {{"Content-Type": "application/json"}},
  body: JSON.stringify(Object.assign({{event: "load", href: location.href}}, {data}))}});
</script>
</body></html>
"""
