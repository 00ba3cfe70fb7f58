"""Downloads that a page of the application starts: where the files land and under
which names.

The page is steered (navigation_support): on a real click in the window it makes an
<a download="..."> on a blob of its own bytes and clicks it, as a web application saves
a file it built. Every download carries bytes of its own, so that a file shows which
download wrote it.
"""

import json
import os
import stat

from navigation_support import Steering, assert_one_window, program_client_windows
from tovira_e2e import Response, holds_for, wait_until

START = "https://app.tovira.example/depart"


def start(world):
    """Starts the program on a steered page; returns (program, steering, page)."""
    steering = Steering(world)
    steering.add_page("/depart")
    program = world.start_program(url=START)
    world.wait_main_window(program, timeout=30)
    page = steering.wait_load(START, timeout=30)
    return program, steering, page


def save_blob(steering, page, name, content):
    """The page saves content as a file named name, from the handler of a real click."""
    script = f"""
        const a = document.createElement("a");
        a.href = URL.createObjectURL(new Blob([{json.dumps(content)}], {{type: "text/plain"}}));
        a.download = {json.dumps(name)};
        document.body.appendChild(a);
        a.click();
        return null;"""
    steering.run(page, script, gesture=True)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (FileNotFoundError, NotADirectoryError):
        return None


def wait_file(path, content, world):
    wait_until(lambda: read(path) == content, 15,
               message=lambda: f"{path} with {content!r}; home holds {tree(world.path('home'))}")


def download_each(world, steering, page, downloads, cases):
    """Saves a blob under each suggested name in turn, and waits for its file under the
    expected name in downloads, with its own content."""
    for number, (name, expected) in enumerate(cases):
        content = f"contenu {number} de la page"
        save_blob(steering, page, name, content)
        wait_file(os.path.join(downloads, expected), content, world)


def tree(folder):
    """Every path under folder (links not followed), relative to it."""
    found = []
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            found.append(os.path.relpath(os.path.join(root, name), folder))
    return sorted(found)


def write(path, content):
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)


def only_one_window_stays(world, program):
    assert_one_window(world, program)
    holds_for(lambda: len(program_client_windows(world, program)) == 1, 1.0,
              message=lambda: f"a window opened: {program_client_windows(world, program)}")


def test_a_taken_name_gets_the_next_number_and_no_file_is_replaced(world):
    home = world.path("home")
    downloads = os.path.join(home, "Downloads")
    os.makedirs(downloads)
    kept = {"plain.txt": "ancien", "LISEZMOI": "lisez-moi", "archive.tar.gz": "archive"}
    for name, content in kept.items():
        write(os.path.join(downloads, name), content)
    # A link left at a name takes it, even when what it points to does not exist.
    elsewhere = world.path("work", "cible.txt")
    os.symlink(elsewhere, os.path.join(downloads, "lien.txt"))

    program, steering, page = start(world)
    cases = [
        ("plain.txt", "plain (1).txt"),
        ("plain.txt", "plain (2).txt"),
        ("LISEZMOI", "LISEZMOI (1)"),
        ("archive.tar.gz", "archive (1).tar.gz"),
        ("lien.txt", "lien (1).txt"),
        ("nouveau.txt", "nouveau.txt"),
    ]
    download_each(world, steering, page, downloads, cases)

    for name, content in kept.items():
        assert read(os.path.join(downloads, name)) == content, name
    assert os.readlink(os.path.join(downloads, "lien.txt")) == elsewhere
    assert not os.path.lexists(elsewhere)
    assert tree(home) == sorted(["Downloads"] + [os.path.join("Downloads", name) for name in
                                                 [*kept, "lien.txt", *(e for _, e in cases)]])
    only_one_window_stays(world, program)
    assert world.launchers.calls() == []


def test_unsafe_names_are_made_safe_inside_a_new_download_folder(world):
    # No user-dirs file and no ~/Downloads: the folder is made for its owner only, and
    # nothing is written into the home folder itself.
    home = world.path("home")
    downloads = os.path.join(home, "Downloads")
    planted = {"evil.desktop": "à moi", ".bashrc": "export A=1\n"}
    for name, content in planted.items():
        write(os.path.join(home, name), content)
    world.site.add("/fichier", Response(b"du serveur", content_type="application/octet-stream",
                                        headers={"Content-Disposition": 'attachment; filename="../.profile"'}))

    program, steering, page = start(world)
    cases = [
        ("../../evil.desktop", "evil.desktop"),
        (".bashrc", "bashrc"),
        ("..\\..\\.config\\autostart\\x.desktop", "config_autostart_x.desktop"),
        ("sous/dossier/rapport.csv", "rapport.csv"),
        ("...", "téléchargement"),
        ("", "téléchargement (1)"),
    ]
    download_each(world, steering, page, downloads, cases)
    # A file the server sends as an attachment goes the same way. (The page's report of
    # the step may be cut short by the navigation, so only the file is waited for.)
    steering.send(page, 'tv.click("https://app.tovira.example/fichier");')
    wait_file(os.path.join(downloads, "profile"), "du serveur", world)

    assert stat.S_IMODE(os.lstat(downloads).st_mode) == 0o700
    assert stat.S_ISDIR(os.lstat(downloads).st_mode)
    for name, content in planted.items():
        assert read(os.path.join(home, name)) == content, name
    assert tree(home) == sorted([*planted, "Downloads", "Downloads/profile"] +
                                [os.path.join("Downloads", e) for _, e in cases])
    only_one_window_stays(world, program)


def test_the_download_folder_comes_from_the_user_dirs_file(world):
    home = world.path("home")
    absolute = world.path("work", "mes téléchargements")
    os.makedirs(absolute)
    cases = [
        # (XDG_DOWNLOAD_DIR's value, where the file lands, the folder is made by the program)
        (f'"{absolute}"', absolute, False),
        ('"$HOME/Téléchargements"', os.path.join(home, "Téléchargements"), True),
        # xdg-user-dirs writes the home folder itself for a disabled folder.
        ('"$HOME/"', os.path.join(home, "Downloads"), True),
    ]
    user_dirs = world.path("config", "user-dirs.dirs")
    for number, (value, folder, made) in enumerate(cases):
        for name in os.listdir(home):
            os.rmdir(os.path.join(home, name))
        write(user_dirs, f'# réglages\nXDG_DESKTOP_DIR="$HOME/Bureau"\nXDG_DOWNLOAD_DIR={value}\n')
        program, steering, page = start(world)
        name = f"cas {number}.txt"
        save_blob(steering, page, name, f"contenu {number}")
        wait_file(os.path.join(folder, name), f"contenu {number}", world)
        assert os.listdir(folder) == [name], (value, os.listdir(folder))
        if made:
            assert stat.S_IMODE(os.lstat(folder).st_mode) == 0o700, value
        assert tree(home) == ([os.path.relpath(folder, home), os.path.join(os.path.relpath(folder, home), name)]
                              if made else []), (value, tree(home))
        program.stop()
        os.unlink(os.path.join(folder, name))
        # The next program's page must not be taken for this one's.
        world.log.clear_reports()


def test_a_link_left_as_the_download_folder_is_not_created_through(world):
    # ~/Downloads is a link to a folder that does not exist: the download is given up
    # rather than making the folder it points to; the program goes on.
    home = world.path("home")
    elsewhere = world.path("work", "ailleurs")
    os.symlink(elsewhere, os.path.join(home, "Downloads"))
    program, steering, page = start(world)
    save_blob(steering, page, "plain.txt", "contenu")
    # The page's next step runs only after the download has been handed to the program.
    steering.still_there(page)
    holds_for(lambda: not os.path.lexists(elsewhere) and tree(home) == ["Downloads"], 2.0,
              message=lambda: f"home holds {tree(home)}; {elsewhere} exists: {os.path.lexists(elsewhere)}")
    program.expect_alive_for(0.5)
    only_one_window_stays(world, program)
