"""Pages that call native commands over the bridge, and the program variant with local
pages, for the bridge and document tests.

A probe page runs a table of calls through window.__TOVIRA__.invoke when it loads and
posts {"event": "calls", "href", "top", "results": {id: answer}} to /__report of its own
origin. An answer is {"ok": true, "value": ...}, {"ok": false, "error": "..."} (the
rejection as text), or {"absent": true} when the document has no bridge at all.

The local pages run in tovira-local-pages, the program built with test pages in its
asset table (tovira://localhost/<file>); documents.html asks the world's server for its
steps at /__steps, which DocumentSteps serves.
"""

import json
import os
import threading

from tovira_e2e import Response, holds_for
from tovira_e2e.program import Program

SERVER = "https://app.tovira.example"
PAGES_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                            "local_pages", "pages")


def acl(command):
    return f"Command {command} not allowed by ACL"


def not_found(name):
    return f"Command {name} not found"


OPENED_URL = "https://foreign.test/ouvert"

# One call of each kind that the admission rule tells apart: a granted and served plugin
# command, a granted one answering a value, a granted one that the plugin does not serve,
# the granted open_url within its scope and outside it, the program's own command (no
# grant), an ungranted command of a registered plugin and a command of no plugin at all.
# Payloads: {"json": value} or {"text": ...} as raw bytes.
STANDARD_CALLS = [
    {"id": "notify", "command": "plugin:notification|notify",
     "payload": {"json": {"options": {"title": "Essai du pont", "body": "Corps"}}}},
    {"id": "is_permission_granted", "command": "plugin:notification|is_permission_granted"},
    {"id": "cancel", "command": "plugin:notification|cancel",
     "payload": {"json": {"notifications": [1]}}},
    {"id": "open_url", "command": "plugin:opener|open_url",
     "payload": {"json": {"url": OPENED_URL}}},
    {"id": "open_url_http", "command": "plugin:opener|open_url",
     "payload": {"json": {"url": "http://foreign.test/en-clair"}}},
    {"id": "ouvrir_document_local", "command": "ouvrir_document_local",
     "payload": {"text": "contenu du document"}, "headers": {"x-tovira-nom": "note.txt"}},
    {"id": "open_path", "command": "plugin:opener|open_path",
     "payload": {"json": {"path": "/etc/hostname"}}},
    {"id": "nosuch", "command": "plugin:nosuch|x"},
]

# What the https pages of the default host get in the window main. The opener refuses
# an address outside the scope with a text of its own, which check_granted looks at.
GRANTED_ANSWERS = {
    "notify": {"ok": True, "value": None},
    "is_permission_granted": {"ok": True, "value": True},
    "cancel": {"ok": False, "error": not_found("cancel")},
    "open_url": {"ok": True, "value": None},
    "ouvrir_document_local": {"ok": False, "error": acl("ouvrir_document_local")},
    "open_path": {"ok": False, "error": acl("plugin:opener|open_path")},
    "nosuch": {"ok": False, "error": acl("plugin:nosuch|x")},
}

# What every other remote page gets: each call refused by its full name.
REFUSED_ANSWERS = {call["id"]: {"ok": False, "error": acl(call["command"])}
                   for call in STANDARD_CALLS}


def check_granted(results):
    """Asserts the answers of a page that the grants cover."""
    results = dict(results)
    outside_scope = results.pop("open_url_http", None)
    assert outside_scope and outside_scope.get("ok") is False and \
        outside_scope.get("error") != acl("plugin:opener|open_url"), outside_scope
    assert results == GRANTED_ANSWERS, results


# Helpers shared by the probe pages' scripts.
PAGE_HELPERS = """
const isTop = window.top === window;
// Fixed now: a page's script may later change what relative addresses resolve against.
const reportTo = new URL("/__report", location.href).href;
const report = data => fetch(reportTo, {method: "POST",
  headers: {"Content-Type": "application/json"},
  body: JSON.stringify(Object.assign({href: location.href, top: isTop}, data))});
const bytes = text => new TextEncoder().encode(text);
const payloadOf = p => p === undefined || p === null ? null
  : ("text" in p ? bytes(p.text) : p.json);
async function call(invoke, command, payload, headers) {
  if (typeof invoke !== "function") return {absent: true};
  try {
    const value = await invoke(command, payload, {headers: headers || {}});
    return {ok: true, value: value === undefined ? null : value};
  } catch (error) {
    // The bridge rejects with plain text; anything else was thrown and is marked so.
    return typeof error === "string" ? {ok: false, error}
      : {ok: false, error: String(error), thrown: true};
  }
}
async function runCalls(invoke, calls) {
  const results = {};
  for (const c of calls) results[c.id] = await call(invoke, c.command, payloadOf(c.payload), c.headers);
  return results;
}
const bridge = window.__TOVIRA__;
const ownInvoke = bridge && bridge.invoke;
"""


def probe_page(calls=STANDARD_CALLS, title="Pont", body=""):
    """A page that makes the calls when it loads and reports their answers."""
    return f"""<!DOCTYPE html>
<html lang="fr"><head><meta charset="utf-8"><title>{title}</title></head>
<body>{body}
<script>
(async () => {{
{PAGE_HELPERS}
  const results = await runCalls(ownInvoke, {json.dumps(calls)});
  await report({{event: "calls", results}});
}})();
</script></body></html>
"""


def script_page(script, title="Pont"):
    """A page that runs script (the body of an async function with the helpers above in
    scope, returning an object) and reports {"event": "script", "results": value}."""
    return f"""<!DOCTYPE html>
<html lang="fr"><head><meta charset="utf-8"><title>{title}</title></head>
<body>
<script>
(async () => {{
{PAGE_HELPERS}
  let results;
  try {{
    results = await (async () => {{ {script} }})();
  }} catch (error) {{
    results = {{script_error: String(error)}};
  }}
  await report({{event: "script", results}});
}})();
</script></body></html>
"""


def is_event(event, **fields):
    def matches(report):
        return isinstance(report, dict) and report.get("event") == event and \
            all(report.get(key) == value for key, value in fields.items())
    return matches


def wait_results(world, event="calls", timeout=30.0, **fields):
    """The results of the first report of event (with the given fields)."""
    return world.log.wait_report(is_event(event, **fields), timeout=timeout)["results"]


def refusal(result, command):
    """How a call was kept from its command: "acl" (refused with the exact text),
    "absent" (the document has no bridge), "gone" (a kept function whose document has
    gone), "blocked" (the frame's bridge cannot be reached); otherwise a description of
    the answer, which is then no refusal."""
    if result.get("absent"):
        return "absent"
    if result.get("blocked"):
        return "blocked"
    error = result.get("error")
    if result.get("ok") is False and error == acl(command):
        return "acl"
    if result.get("ok") is False and not result.get("thrown") and \
            error == "the document that made this call is gone":
        return "gone"
    return f"not refused: {result!r}"


def no_notification_for(world, seconds=0.5):
    """Checks that no Notify call reaches the notification server for a while."""
    holds_for(lambda: not world.notifications.notifications(), seconds,
              message=lambda: f"a notification was sent: {world.notifications.notifications()}")


def nothing_handed_over(world, launched=()):
    """Asserts that no document was written and that the launchers started for nothing
    but the given addresses (xdg-open, the first launcher, for each)."""
    assert not os.path.lexists(world.documents_dir), os.listdir(world.documents_dir)
    expected = [("xdg-open", [address]) for address in launched]
    if expected:
        world.launchers.wait_calls(len(expected))
    calls = [(c["program"], c["argv"]) for c in world.launchers.calls()]
    assert calls == expected, calls


# The program with local test pages.

def local_pages_binary():
    """tovira-local-pages, built beside the program that ctest names."""
    program = os.environ.get("TOVIRA_BINARY")
    if not program:
        raise AssertionError("TOVIRA_BINARY is not set (run the tests through ctest)")
    path = os.path.join(os.path.dirname(program), "tovira-local-pages")
    if not os.access(path, os.X_OK):
        raise AssertionError(f"the local-pages program is not built: {path} "
                             f"(cmake --build <build> --target tovira-local-pages)")
    return path


def local_url(page="documents.html", server=SERVER):
    return f"tovira://localhost/{page}?server={server}"


def start_local_pages(world, page="documents.html", server=SERVER, env=None):
    """Starts tovira-local-pages on one of its pages, like World.start_program."""
    name = "tovira-local-pages" if not world.programs else \
        f"tovira-local-pages-{len(world.programs) + 1}"
    program = Program([local_pages_binary()],
                      world.program_env(local_url(page, server), env=env),
                      world.path("logs"), name=name, cwd=world.path("work"))
    world.programs.append(program)
    return program


def local_page_source(name="documents.html"):
    with open(os.path.join(PAGES_FOLDER, name), encoding="utf-8") as f:
        return f.read()


class DocumentSteps:
    """Serves the steps of documents.html at /__steps and collects its answers.

    With gated=True the steps are held back until release(), so that a test can change
    the world after the page has loaded and before the first call.
    """

    def __init__(self, world, steps, gated=False):
        self.world = world
        self.steps = list(steps)
        self._gate = threading.Event()
        if not gated:
            self._gate.set()
        world.site.add("/__steps", self._serve)

    def _serve(self, request):
        if request.method == "OPTIONS":
            return Response(b"", status=204, headers=self._cors())
        self._gate.wait(20)
        return Response(json.dumps(self.steps), content_type="application/json",
                        headers=self._cors())

    @staticmethod
    def _cors():
        return {"Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*"}

    def release(self):
        self._gate.set()

    def wait_load(self, timeout=30.0):
        return self.world.log.wait_report(is_event("load"), timeout=timeout)

    def wait_answers(self, timeout=40.0):
        """The answers of all steps, by step id, once the page reports it is done."""
        self.world.log.wait_report(is_event("done"), timeout=timeout)
        answers = {}
        for report in self.world.log.reports():
            if is_event("answer")(report):
                answers[report["id"]] = {key: report[key] for key in ("ok", "value", "error")
                                         if key in report}
        missing = [step["id"] for step in self.steps if step["id"] not in answers]
        assert not missing, f"no answer for {missing}: {answers}"
        return answers
