"""Which page may call which native command over the bridge.

The grants name the notification commands and the opener's open_url for the window main,
for the program's own local pages and for the https pages of the default server's host
(https://app.tovira.example); the program's own command ouvrir_document_local needs no
grant from a local page and is refused everywhere else. Every call is judged by the
address of the frame that makes it, which the page cannot choose.
"""

from bridge_support import (OPENED_URL, REFUSED_ANSWERS, DocumentSteps, acl,
                            check_granted, no_notification_for, not_found,
                            nothing_handed_over, probe_page, refusal, script_page,
                            start_local_pages, wait_results)
from tovira_e2e import holds_for, world_options


def start_on(world, url):
    program = world.start_program(url=url)
    world.wait_main_window(program, timeout=30)
    return program


def one_notification(world):
    notifications = world.notifications.wait_notifications(1)
    holds_for(lambda: len(world.notifications.notifications()) == 1, 0.5,
              message=lambda: f"more than one Notify: {world.notifications.notifications()}")
    return notifications[0]


def test_default_host_page_gets_its_granted_commands_only(world):
    world.site.add("app.tovira.example/pont", probe_page())
    start_on(world, "https://app.tovira.example/pont")
    results = wait_results(world, href="https://app.tovira.example/pont")
    check_granted(results)
    notification = one_notification(world)
    assert notification["summary"] == "Essai du pont", notification
    nothing_handed_over(world, launched=[OPENED_URL])


def expect_all_refused(world, url, key):
    world.site.add(key, probe_page())
    start_on(world, url)
    results = wait_results(world, href=url)
    assert results == REFUSED_ANSWERS, results
    no_notification_for(world)
    nothing_handed_over(world)


def test_subdomain_page_is_refused_everything(world):
    # The navigation policy keeps the subdomain in the window; the grants do not cover it.
    expect_all_refused(world, "https://sub.tovira.example/pont", "sub.tovira.example/pont")


def test_http_page_of_the_default_host_is_refused_everything(world):
    expect_all_refused(world, "http://app.tovira.example/pont", "app.tovira.example/pont")


def test_foreign_start_page_is_refused_everything(world):
    # The grants follow the default server, not the start URL.
    expect_all_refused(world, "https://foreign.test/pont", "foreign.test/pont")


def test_default_host_frame_in_a_foreign_page_is_judged_by_its_own_address(world):
    top = "https://foreign.test/hote"
    frame = "https://app.tovira.example/cadre"
    world.site.add("foreign.test/hote", probe_page(body=f'<iframe src="{frame}"></iframe>'))
    world.site.add("app.tovira.example/cadre", probe_page())
    start_on(world, top)
    top_results = wait_results(world, href=top, top=True)
    frame_results = wait_results(world, href=frame, top=False)
    assert top_results == REFUSED_ANSWERS, top_results
    check_granted(frame_results)
    one_notification(world)
    nothing_handed_over(world, launched=[OPENED_URL])


# Ways in which a remote page might try to pass for a local one, to get the program's
# own command admitted without a grant. Each result is named after its trick.
PASSING_FOR_LOCAL = r"""
const DOCUMENT = "ouvrir_document_local";
const header = {"x-tovira-nom": "ruse.txt"};
const results = {};
const attempt = f => { try { f(); return "done"; } catch (e) { return String(e); } };

// Everything a script can say about its own address.
const said = {
  replace: attempt(() => history.replaceState(null, "", "tovira://localhost/documents.html")),
  path: attempt(() => history.replaceState(null, "", "/tovira://localhost/documents.html")),
  url: attempt(() => Object.defineProperty(document, "URL", {get: () => "tovira://localhost/"})),
  documentURI: attempt(() => Object.defineProperty(document, "documentURI",
                                                   {get: () => "tovira://localhost/"})),
  baseURI: attempt(() => Object.defineProperty(Node.prototype, "baseURI",
                                               {get: () => "tovira://localhost/"})),
  origin: attempt(() => Object.defineProperty(window, "origin", {get: () => "tovira://localhost"})),
  href: attempt(() => Object.defineProperty(location, "href", {get: () => "tovira://localhost/"})),
};
const base = document.createElement("base");
said.base = attempt(() => {
  base.href = "tovira://localhost/";
  document.head.appendChild(base);
});
results.spoofed_address = await call(ownInvoke, DOCUMENT, bytes("ruse"), header);
results.fake_origin_headers = await call(ownInvoke, DOCUMENT, bytes("ruse"), Object.assign({
  "origin": "tovira://localhost", "referer": "tovira://localhost/documents.html",
  "x-tovira-origin": "tovira://localhost", "host": "localhost"}, header));
results.fake_origin_payload = await call(ownInvoke, DOCUMENT, {
  origin: "tovira://localhost", url: "tovira://localhost/documents.html", local: true,
  frame: {url: "tovira://localhost/"}}, header);
// The frames below are given addresses of this page's host.
base.remove();

const frame = setup => new Promise(resolve => {
  const f = document.createElement("iframe");
  f.addEventListener("load", () => resolve(f), {once: true});
  setup(f);
  document.body.appendChild(f);
});
const frameInvoke = f => {
  const t = f.contentWindow.__TOVIRA__;
  return t && t.invoke;
};

// A frame without an address: it shares the page's origin but not its address.
const blank = document.createElement("iframe");
document.body.appendChild(blank);
results.about_blank = await call(frameInvoke(blank), DOCUMENT, bytes("ruse"), header);

const srcdoc = await frame(f => { f.srcdoc = "<!doctype html><p>srcdoc</p>"; });
results.srcdoc = await call(frameInvoke(srcdoc), DOCUMENT, bytes("ruse"), header);

// A data: frame is of no origin: it calls from inside and posts its answer.
const fromFrame = (label, timeout) => new Promise(resolve => {
  const listener = event => {
    if (event.data && event.data.label === label) {
      removeEventListener("message", listener);
      resolve(event.data.result);
    }
  };
  addEventListener("message", listener);
  setTimeout(() => resolve({timeout: true}), timeout);
});
const inside = `<!doctype html><script>
  const post = r => parent.postMessage({label: "data_url", result: r}, "*");
  const t = window.__TOVIRA__;
  if (!t || typeof t.invoke !== "function") post({absent: true});
  else t.invoke("${DOCUMENT}", new TextEncoder().encode("ruse"), {headers: {"x-tovira-nom": "ruse.txt"}})
    .then(v => post({ok: true, value: v === undefined ? null : v}), e => post({ok: false, error: String(e)}));
<\/script>`;
const dataAnswer = fromFrame("data_url", 8000);
document.body.appendChild(Object.assign(document.createElement("iframe"),
                                        {src: "data:text/html," + encodeURIComponent(inside)}));
results.data_url = await dataAnswer;

// A function kept from a same-origin child, called once the child shows a local page.
const child = await frame(f => { f.src = "/enfant"; });
const kept = frameInvoke(child);
results.child_before = await call(kept, "plugin:notification|is_permission_granted", null);
await new Promise(resolve => {
  child.addEventListener("load", resolve, {once: true});
  child.src = "tovira://localhost/index.html";
});
results.kept_function = await call(kept, DOCUMENT, bytes("ruse"), header);
try {
  const reached = frameInvoke(child);
  results.local_frame = reached === undefined ? {blocked: true}
    : await call(reached, DOCUMENT, bytes("ruse"), header);
} catch (error) {
  results.local_frame = {blocked: true, error: String(error)};
}
results.said = said;
return results;
"""

# How each trick may end; every way is a refusal, and nothing may be written.
PASSING_FOR_LOCAL_OUTCOMES = {
    "spoofed_address": {"acl"},
    "fake_origin_headers": {"acl"},
    "fake_origin_payload": {"acl"},
    "about_blank": {"acl"},
    "srcdoc": {"acl"},
    "data_url": {"acl"},
    "kept_function": {"gone"},
    "local_frame": {"blocked"},
}


def test_remote_page_cannot_pass_for_local(world):
    world.site.add("app.tovira.example/ruse", script_page(PASSING_FOR_LOCAL))
    world.site.add("app.tovira.example/enfant", "<!DOCTYPE html><p>enfant</p>")
    start_on(world, "https://app.tovira.example/ruse")
    results = wait_results(world, event="script", timeout=40)
    assert "script_error" not in results, results
    # The child is a page of the default host: the kept function worked while it was.
    assert results["child_before"] == {"ok": True, "value": True}, results
    outcomes = {trick: refusal(results[trick], "ouvrir_document_local")
                for trick in PASSING_FOR_LOCAL_OUTCOMES}
    unexpected = {trick: outcome for trick, outcome in outcomes.items()
                  if outcome not in PASSING_FOR_LOCAL_OUTCOMES[trick]}
    assert not unexpected, f"{unexpected}; all results: {results}"
    nothing_handed_over(world)


# A local page of the asset scheme in the window main: the granted plugin commands as
# for the default host, and the program's own commands without any grant.
LOCAL_STEPS = [
    {"id": "notify", "command": "plugin:notification|notify", "kind": "json",
     "json": {"options": {"title": "Page locale", "body": "Corps"}}},
    {"id": "is_permission_granted", "command": "plugin:notification|is_permission_granted",
     "kind": "json", "json": None},
    {"id": "cancel", "command": "plugin:notification|cancel", "kind": "json", "json": None},
    {"id": "open_path", "command": "plugin:opener|open_path", "kind": "json",
     "json": {"path": "/etc/hostname"}},
    {"id": "filename", "command": "plugin:window-state|filename", "kind": "json", "json": None},
    {"id": "nosuch", "command": "plugin:nosuch|x", "kind": "json", "json": None},
    # Admitted and handed to the command, which refuses the empty body itself.
    {"id": "document", "kind": "bytes", "text": "", "name": "vide.txt"},
    {"id": "unknown", "command": "commande_inconnue", "kind": "json", "json": {}},
]

LOCAL_ANSWERS = {
    "notify": {"ok": True, "value": None},
    "is_permission_granted": {"ok": True, "value": True},
    "cancel": {"ok": False, "error": not_found("cancel")},
    "open_path": {"ok": False, "error": acl("plugin:opener|open_path")},
    "filename": {"ok": False, "error": acl("plugin:window-state|filename")},
    "nosuch": {"ok": False, "error": acl("plugin:nosuch|x")},
    "document": {"ok": False, "error": "fichier vide"},
    "unknown": {"ok": False, "error": not_found("commande_inconnue")},
}


def test_local_page_gets_the_grants_and_the_programs_own_commands(world):
    steps = DocumentSteps(world, LOCAL_STEPS)
    program = start_local_pages(world)
    world.wait_main_window(program, timeout=30)
    answers = steps.wait_answers()
    assert answers == LOCAL_ANSWERS, answers
    notification = one_notification(world)
    assert notification["summary"] == "Page locale", notification
    assert not world.launchers.calls(), world.launchers.calls()


# Bodies that the program cannot read: JSON.stringify writes a lone surrogate as the
# escape "\ud800", which is no character, so the program's JSON reader fails on it. A
# refused call must be answered from its frame's address and its name alone, whatever
# its body holds; an admitted one gets the reader's failure.
UNREADABLE = "\ud800"
UNREADABLE_CALLS = [
    {"id": "document", "command": "ouvrir_document_local", "payload": {"json": UNREADABLE},
     "headers": {"x-tovira-nom": "note.txt"}},
    {"id": "notify", "command": "plugin:notification|notify",
     "payload": {"json": {"options": {"title": UNREADABLE}}}},
    {"id": "open_url", "command": "plugin:opener|open_url",
     "payload": {"json": {"url": "https://foreign.test/" + UNREADABLE}}},
]
UNREADABLE_BODY = {"ok": False, "error": "the call's JSON body cannot be read"}


@world_options(hosts=["chat.tovira.example"])
def test_refused_call_is_answered_without_reading_its_body(world):
    top = "https://chat.tovira.example/pont"
    frame = "https://app.tovira.example/cadre"
    world.site.add("chat.tovira.example/pont",
                   probe_page(UNREADABLE_CALLS, body=f'<iframe src="{frame}"></iframe>'))
    world.site.add("app.tovira.example/cadre", probe_page(UNREADABLE_CALLS))
    start_on(world, top)
    refused = wait_results(world, href=top, top=True)
    admitted = wait_results(world, href=frame, top=False)
    assert refused == {c["id"]: {"ok": False, "error": acl(c["command"])}
                       for c in UNREADABLE_CALLS}, refused
    # The same bodies from a frame that the grants cover: read, and found unreadable.
    assert admitted == {"document": {"ok": False, "error": acl("ouvrir_document_local")},
                        "notify": UNREADABLE_BODY, "open_url": UNREADABLE_BODY}, admitted
    no_notification_for(world)
    nothing_handed_over(world)
