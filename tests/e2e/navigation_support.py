"""Pages that the test steers while the program shows them, for the navigation tests.

A steered page reports its load to /__report with an id of its own, then asks its server
for steps (long polls of /__step?page=<id>) and runs each step's script, reporting
{"event": "done", "step": n, "result": ...} afterwards. Only the page that a step is
addressed to takes it, so a poll left behind by a page that navigated away cannot
swallow the step meant for the next one.

A step marked as needing a user gesture is armed by the page and run from the handler
of a real mouse click that the test sends to the window through the X server: the web
engine lets a page open new windows only while it handles such a click.
"""

import itertools
import json
import subprocess
import threading

from tovira_e2e import Response, holds_for, wait_until

STEP_PATH = "/__step"
POLL_SECONDS = 1.0

STEERED_PAGE = """<!DOCTYPE html>
<html lang="fr"><head><meta charset="utf-8"><title>Navigation</title>
<style>
  body { margin: 0; }
  #geste { position: fixed; left: 0; top: 0; width: 100vw; height: 100vh; opacity: 0.2; }
</style></head>
<body><button id="geste">geste</button>
<script>
(() => {
  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const isTop = window.top === window;
  const report = data => fetch("/__report", {method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify(Object.assign({page: page, href: location.href, top: isTop}, data))});

  // Helpers for the steps' scripts.
  const tv = {
    anchor(href, target) {
      const a = document.createElement("a");
      a.href = href;
      a.textContent = href;
      if (target !== undefined) a.target = target;
      document.body.appendChild(a);
      return a;
    },
    // element.click() on the link, or on an element inside it with inner; with prevent
    // the page's own handler cancels the click first. Answers whether the click ended
    // up cancelled.
    click(href, target, options) {
      const a = tv.anchor(href, target);
      let clicked = a;
      if (options && options.inner) {
        clicked = document.createElement("span");
        clicked.textContent = "dedans";
        a.appendChild(clicked);
      }
      let seen = null;
      a.addEventListener("click", event => {
        seen = event;
        if (options && options.prevent) event.preventDefault();
      });
      clicked.click();
      return {cancelled: seen !== null && seen.defaultPrevented};
    },
    // A dispatched MouseEvent with modifiers or another button.
    press(href, init, target) {
      const a = tv.anchor(href, target);
      const event = new MouseEvent("click", Object.assign(
        {bubbles: true, cancelable: true, composed: true, view: window, button: 0}, init));
      const notCancelled = a.dispatchEvent(event);
      return {cancelled: !notCancelled};
    },
    frame(src) {
      const f = document.createElement("iframe");
      f.src = src;
      document.body.appendChild(f);
      return {};
    },
    submit(action, target, fields) {
      const f = document.createElement("form");
      f.method = "get";
      f.action = action;
      if (target !== undefined) f.target = target;
      for (const [name, value] of Object.entries(fields || {})) {
        const input = document.createElement("input");
        input.type = "hidden";
        input.name = name;
        input.value = value;
        f.appendChild(input);
      }
      document.body.appendChild(f);
      f.submit();
      return {};
    },
    open(url, name) {
      const opened = window.open(url, name === undefined ? "_blank" : name);
      return {opened: opened !== null};
    },
  };

  const run = step => {
    let result = null;
    try {
      result = {value: new Function("tv", step.script)(tv)};
    } catch (error) {
      result = {error: String(error)};
    }
    report({event: "done", step: step.id, result: result});
  };

  report({event: "load"});
  addEventListener("pagehide", () => navigator.sendBeacon("/__report",
    JSON.stringify({event: "hide", page: page, href: location.href, top: isTop})));
  if (!isTop) return;

  let armed = null;
  document.getElementById("geste").addEventListener("click", () => {
    const step = armed;
    armed = null;
    if (step) run(step);
  });

  const pause = ms => new Promise(resolve => setTimeout(resolve, ms));
  (async () => {
    for (;;) {
      try {
        const answer = await fetch("%(step_path)s?page=" + page, {cache: "no-store"});
        if (answer.status === 200) {
          const step = await answer.json();
          if (step.gesture) {
            armed = step;
            report({event: "armed", step: step.id});
          } else {
            run(step);
          }
        }
      } catch (error) {
        await pause(200);
      }
    }
  })();
})();
</script></body></html>
""" % {"step_path": STEP_PATH}


def is_event(event, **fields):
    def matches(report):
        return isinstance(report, dict) and report.get("event") == event and \
            all(report.get(k) == v for k, v in fields.items())
    return matches


class Steering:
    """Serves steered pages and hands their steps out.

    add_page(key) serves a steered page under a site key ("/path" on any host, or
    "host/path"). Pages are named by the dict of their load report ("page" is its id).
    """

    def __init__(self, world):
        self.world = world
        self._cond = threading.Condition()
        self._steps = {}  # page id -> [step, ...]
        self._ids = itertools.count(1)
        world.site.add(STEP_PATH, self._serve_step)

    def add_page(self, key):
        self.world.site.add(key, STEERED_PAGE)

    def _serve_step(self, request):
        page = request.path.partition("page=")[2].partition("&")[0]
        with self._cond:
            self._cond.wait_for(lambda: self._steps.get(page), POLL_SECONDS)
            queue = self._steps.get(page)
            step = queue.pop(0) if queue else None
        if step is None:
            return Response(b"", status=204)
        return Response(json.dumps(step), content_type="application/json")

    # Reports

    def loads(self, **fields):
        return [r for r in self.world.log.reports() if is_event("load", **fields)(r)]

    def wait_load(self, href, top=True, timeout=20.0):
        """The load report of a page at href (the first one)."""
        return self.world.log.wait_report(is_event("load", href=href, top=top), timeout=timeout)

    # Steps

    def send(self, page, script, gesture=False):
        """Queues a step for the page (its load report); returns the step's id."""
        step = {"id": next(self._ids), "script": script, "gesture": gesture}
        with self._cond:
            self._steps.setdefault(page["page"], []).append(step)
            self._cond.notify_all()
        if gesture:
            self.world.log.wait_report(is_event("armed", step=step["id"], page=page["page"]))
            self.click_window()
        return step["id"]

    def wait_done(self, page, step_id, timeout=15.0):
        report = self.world.log.wait_report(
            is_event("done", step=step_id, page=page["page"]), timeout=timeout)
        result = report["result"]
        assert "error" not in result, f"the step's script failed: {result}"
        return result["value"]

    def run(self, page, script, gesture=False):
        """Runs a step on the page and returns its script's value."""
        return self.wait_done(page, self.send(page, script, gesture))

    def still_there(self, page):
        """Asserts that the page is still the window's document, at its own address."""
        value = self.run(page, "return location.href;")
        assert value == page["href"], (value, page)

    def click_window(self):
        """A real click of the main mouse button inside the window "Tovira"."""
        window = wait_until(lambda: self.world.x.windows_named("Tovira"), 10,
                            message="the window \"Tovira\"")[0]
        subprocess.run(["xdotool", "mousemove", "--window", str(window), "300", "300",
                        "click", "1"], env=self.world.x.env, check=True, timeout=10,
                       capture_output=True)


# Launchers and windows

def launcher_calls_after(world, before, count=1, timeout=10.0):
    """The launcher starts recorded after the first `before` ones, once there are count."""
    return world.launchers.wait_calls(before + count, timeout=timeout)[before:]


def no_new_launcher_call(world, before, seconds=1.5):
    holds_for(lambda: len(world.launchers.calls()) == before, seconds,
              message=lambda: f"no launcher start; got {world.launchers.calls()[before:]}")


def no_new_load(steering, seconds=1.0, **fields):
    count = len(steering.loads(**fields))
    holds_for(lambda: len(steering.loads(**fields)) == count, seconds,
              message=lambda: f"no page load; got {steering.loads()[count:]}")


def program_client_windows(world, program):
    """The program's mapped top-level client windows (those in the window-manager
    protocols; the toolkit's group leader takes part in them too, but is never mapped)."""
    result = subprocess.run(["xdotool", "search", "--pid", str(program.pid)],
                            env=world.x.env, capture_output=True, text=True, timeout=10)
    ids = [int(line) for line in result.stdout.split()]
    return [i for i in ids if "WM_DELETE_WINDOW" in world.x.prop(i, "WM_PROTOCOLS")
            and world.x_window(i).is_mapped()]


def assert_one_window(world, program):
    assert len(world.x.windows_named("Tovira")) == 1, world.x.windows_named("Tovira")
    clients = program_client_windows(world, program)
    assert len(clients) == 1, f"the program has {len(clients)} top-level windows: {clients}"
