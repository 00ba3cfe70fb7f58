"""End-to-end test world for the Tovira desktop program.

A test is a function test_<name>(world) in a file test_<topic>.py of tests/e2e; the
marks below set up its world or say how its outcome counts.
"""

from .server import Response
from .wait import holds_for, wait_until
from .world import APP_URL, HOST_NAMES, SCREEN, World

__all__ = ["APP_URL", "HOST_NAMES", "SCREEN", "Response", "World", "expected_failure",
           "holds_for", "wait_until", "world_check", "world_options"]


def world_options(**options):
    """Options for the test's World (see World's documentation), e.g. wm=True."""
    def mark(function):
        function.world_options = options
        return function
    return mark


def world_check(function):
    """Marks a test of the world itself: a world that cannot be made fails it
    instead of skipping it, so that a broken world shows up as such."""
    function.world_check = True
    return function


def expected_failure(reason):
    """Marks a test of behaviour the program does not have yet.

    Its failure is reported as a skip, with the reason and the failure printed; its
    success is reported as a pass with a note that the mark can go.
    """
    def mark(function):
        function.expected_failure = reason
        return function
    return mark
