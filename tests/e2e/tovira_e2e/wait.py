"""Waiting for a condition with a deadline, instead of sleeping and hoping."""

import time


class Timeout(AssertionError):
    pass


def wait_until(predicate, timeout=10.0, interval=0.05, message=None):
    """Polls predicate until it returns a true value, which is returned.

    Raises Timeout (an AssertionError, so it reads as a test failure) with message
    when the deadline passes. Exceptions of the predicate propagate at once.
    """
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            what = message() if callable(message) else message
            raise Timeout(f"timed out after {timeout:g} s waiting for {what or predicate.__name__}")
        time.sleep(interval)


def holds_for(predicate, duration, interval=0.05, message=None):
    """Checks that predicate stays true for duration seconds; fails as soon as it does not."""
    deadline = time.monotonic() + duration
    while True:
        if not predicate():
            what = message() if callable(message) else message
            raise AssertionError(what or f"{predicate.__name__} stopped holding")
        if time.monotonic() >= deadline:
            return
        time.sleep(interval)
