#!/usr/bin/python3
"""Runs one end-to-end test in a world of its own: run.py <test file> <test function>.

Exit status: 0 passed, 1 failed, 77 skipped (world unavailable, or an expected
failure of a feature the program does not have yet).

run.py --probe only says whether this machine can make the world, and why not.
"""

import importlib.util
import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tovira_e2e.world import (SKIP_CODE, ProgramMissing, World, WorldUnavailable,  # noqa: E402
                              ensure_in_namespace, namespace_unavailable)


def load(test_file, test_name):
    spec = importlib.util.spec_from_file_location(
        os.path.splitext(os.path.basename(test_file))[0], test_file)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    function = getattr(module, test_name, None)
    if function is None:
        print(f"no test {test_name} in {test_file}")
        sys.exit(2)
    return function


def main():
    if sys.argv[1:] == ["--probe"]:
        reason = namespace_unavailable()
        print(f"e2e tests will be skipped: {reason}" if reason else "e2e world: available")
        return 0
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    test_file, test_name = sys.argv[1], sys.argv[2]
    function = load(test_file, test_name)
    ensure_in_namespace()

    is_world_check = getattr(function, "world_check", False)
    expected = getattr(function, "expected_failure", None)
    test_id = f"{os.path.splitext(os.path.basename(test_file))[0]}.{test_name}"
    try:
        world = World(test_id, **getattr(function, "world_options", {}))
    except WorldUnavailable as error:
        if is_world_check:
            print(f"FAILED: the test world cannot be made: {error}", flush=True)
            return 1
        print(f"SKIPPED: the test world cannot be made: {error}", flush=True)
        return SKIP_CODE

    outcome = 0
    try:
        function(world)
    except BaseException as error:  # every way out of a test is a result to report
        if isinstance(error, KeyboardInterrupt):
            raise
        failure = "".join(traceback.format_exception(error)).rstrip()
        world.keep = True
        details = world.diagnose()
        if expected and not isinstance(error, ProgramMissing):
            print(f"EXPECTED FAILURE ({expected}), reported as skipped:\n{failure}\n{details}",
                  flush=True)
            world.keep = False
            outcome = SKIP_CODE
        else:
            print(f"FAILED:\n{failure}\n{details}", flush=True)
            outcome = 1
    else:
        if expected:
            print(f"PASSED, although marked as an expected failure ({expected}): "
                  f"the mark can be removed", flush=True)
        else:
            print("PASSED", flush=True)
    finally:
        if os.environ.get("TOVIRA_E2E_KEEP") == "1":
            world.keep = True
            print(f"world folder kept: {world.root}", flush=True)
        world.close()
    return outcome


if __name__ == "__main__":
    sys.exit(main())
