"""The document command: a local page hands a document over as raw bytes with its name
in the header x-tovira-nom; the program writes it under a cleaned name into
$TMPDIR/tovira-documents and opens it with the desktop's default application.

The calls are made by documents.html in tovira-local-pages (the program with local test
pages), through the real bridge; the page reports each answer to the world's server.
"""

import base64
import os
import re
import stat

from bridge_support import (DocumentSteps, acl, local_page_source, nothing_handed_over,
                            start_local_pages)
from tovira_e2e import world_options

MAX_DOCUMENT_SIZE = 67108864
EVERY_BYTE = bytes(range(256))


def b64(data):
    return base64.b64encode(data).decode()


def start(world, steps, gated=False, **options):
    served = DocumentSteps(world, steps, gated=gated)
    program = start_local_pages(world, **options)
    world.wait_main_window(program, timeout=30)
    return served, program


def read(path):
    with open(path, "rb") as f:
        return f.read()


def folder_listing(world):
    return sorted(os.listdir(world.documents_dir))


# Documents that are written, with the bytes passed in each of the page's ways.
WRITTEN_STEPS = [
    {"id": "rapport", "name": "Rapport%20annuel%202024.PDF", "kind": "b64",
     "b64": b64(EVERY_BYTE)},
    {"id": "traversal", "name": "..%2F..%2Fetc%2Frapport.txt", "kind": "bytes",
     "text": "rapport\n", "wrap": "buffer"},
    {"id": "accents", "name": "%C3%89t%C3%A9.odt", "kind": "b64",
     "b64": b64(b"\x00PK\x03\x04" + EVERY_BYTE[::-1]), "wrap": "offset"},
    {"id": "first", "name": "double.txt", "kind": "bytes", "text": "premier, plus long",
     "wrap": "dataview"},
    # Cleans to the same name: the later document replaces the earlier one.
    {"id": "second", "name": "dou.ble.txt", "kind": "bytes", "text": "second"},
]

WRITTEN_FILES = {
    "Rapport annuel 2024.pdf": EVERY_BYTE,
    "rapport.txt": b"rapport\n",
    "Été.odt": b"\x00PK\x03\x04" + EVERY_BYTE[::-1],
    "double.txt": b"second",
}


def test_documents_are_written_under_clean_names_and_opened(world):
    steps, _ = start(world, WRITTEN_STEPS)
    answers = steps.wait_answers()
    assert answers == {step["id"]: {"ok": True, "value": None} for step in WRITTEN_STEPS}, answers
    assert folder_listing(world) == sorted(WRITTEN_FILES), folder_listing(world)
    for name, content in WRITTEN_FILES.items():
        assert read(os.path.join(world.documents_dir, name)) == content, name
    mode = stat.S_IMODE(os.stat(world.documents_dir).st_mode)
    assert mode == 0o700, oct(mode)
    assert not os.path.lexists(world.path("etc", "rapport.txt"))
    assert not os.path.lexists(world.path("rapport.txt"))
    # Each document is opened by the first launcher, given the file's full path alone.
    calls = world.launchers.wait_calls(len(WRITTEN_STEPS))
    expected = [os.path.join(world.documents_dir, name) for name in
                ("Rapport annuel 2024.pdf", "rapport.txt", "Été.odt", "double.txt", "double.txt")]
    assert sorted((c["program"], tuple(c["argv"])) for c in calls) == \
        sorted(("xdg-open", (path,)) for path in expected), calls


# Calls that the command refuses, each with its own text; none of them writes anything.
REFUSED_STEPS = [
    {"id": "json", "name": "a.pdf", "kind": "json", "json": {"octets": [37, 80, 68, 70]}},
    {"id": "empty", "name": "vide.pdf", "kind": "bytes", "text": ""},
    {"id": "jpg", "name": "photo.JPG", "kind": "bytes", "text": "image"},
    {"id": "no_header", "kind": "bytes", "text": "texte"},
    # A raw byte above 126 makes the header unusable, as if it were missing.
    {"id": "raw_accent", "name": "\u00e9t\u00e9.odt", "kind": "bytes", "text": "texte"},
]

REFUSED_ANSWERS = {
    "json": "contenu attendu en octets bruts",
    "empty": "fichier vide",
    "jpg": "format non autorisé : jpg",
    "no_header": "format non autorisé : ",
    "raw_accent": "format non autorisé : ",
}


def test_refused_documents_get_their_texts(world):
    steps, _ = start(world, REFUSED_STEPS)
    answers = steps.wait_answers()
    assert answers == {key: {"ok": False, "error": text}
                       for key, text in REFUSED_ANSWERS.items()}, answers
    nothing_handed_over(world)


def test_size_limit_is_inclusive(world):
    steps, _ = start(world, [
        {"id": "largest", "name": "grand.pdf", "kind": "size", "size": MAX_DOCUMENT_SIZE},
        {"id": "too_large", "name": "trop.pdf", "kind": "size", "size": MAX_DOCUMENT_SIZE + 1},
    ])
    answers = steps.wait_answers(timeout=50)
    assert answers == {
        "largest": {"ok": True, "value": None},
        "too_large": {"ok": False, "error": "fichier trop volumineux pour être ouvert ainsi"},
    }, answers
    assert folder_listing(world) == ["grand.pdf"], folder_listing(world)
    assert read(os.path.join(world.documents_dir, "grand.pdf")) == b"x" * MAX_DOCUMENT_SIZE
    calls = world.launchers.wait_calls(1)
    assert [c["argv"] for c in calls] == [[os.path.join(world.documents_dir, "grand.pdf")]], calls


@world_options(launchers=False)
def test_without_launchers_the_file_is_written_and_the_call_fails(world):
    steps, _ = start(world, [{"id": "doc", "name": "sans-lanceur.txt", "kind": "bytes",
                              "text": "écrit quand même"}])
    answers = steps.wait_answers()
    assert answers == {"doc": {"ok": False,
                               "error": "No such file or directory (os error 2)"}}, answers
    assert read(os.path.join(world.documents_dir, "sans-lanceur.txt")) == \
        "écrit quand même".encode()


def test_empty_tmpdir_puts_the_folder_in_the_working_folder(world):
    steps, _ = start(world, [{"id": "doc", "name": "ici.txt", "kind": "bytes", "text": "ici"}],
                     env={"TMPDIR": ""})
    assert steps.wait_answers() == {"doc": {"ok": True, "value": None}}
    # The program runs in the world's work folder.
    assert read(world.path("work", "tovira-documents", "ici.txt")) == b"ici"
    assert not os.path.lexists(world.documents_dir)


def test_planted_link_as_documents_folder_is_not_followed(world):
    steps, _ = start(world, [{"id": "doc", "name": "lien.txt", "kind": "bytes", "text": "x"}],
                     gated=True)
    # The program removes the folder at start, so the link goes in once the page is up.
    steps.wait_load()
    target = world.path("cible")
    os.makedirs(target)
    os.symlink(target, world.documents_dir)
    steps.release()
    answers = steps.wait_answers()
    assert answers["doc"]["ok"] is False, answers
    assert re.fullmatch(r".+ \(os error \d+\)", answers["doc"]["error"]), answers
    assert os.listdir(target) == [], os.listdir(target)
    assert os.path.islink(world.documents_dir)
    assert not world.launchers.calls(), world.launchers.calls()


def test_the_same_page_served_remotely_is_refused(world):
    # documents.html as the default server's page, in the program without local pages.
    world.site.add("app.tovira.example/documents.html", local_page_source("documents.html"))
    steps = DocumentSteps(world, [{"id": "doc", "name": "note.txt", "kind": "bytes",
                                   "text": "contenu"}])
    program = world.start_program(
        url="https://app.tovira.example/documents.html?server=https://app.tovira.example")
    world.wait_main_window(program, timeout=30)
    answers = steps.wait_answers()
    assert answers == {"doc": {"ok": False, "error": acl("ouvrir_document_local")}}, answers
    nothing_handed_over(world)
