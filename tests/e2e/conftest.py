"""Fixtures of every end-to-end test: temporary folders go under one folder of the test session,
and the folders a test makes under one folder of that test, each removed at its end whether the
test passed or failed (servers, peers, databases and tests all make theirs with tempfile)."""
import shutil
import tempfile

import pytest


def _scoped_tempdir(prefix):
    """Makes every tempfile folder and file below a new folder until the generator resumes, then
    removes that folder with everything in it."""
    outer = tempfile.tempdir
    folder = tempfile.mkdtemp(prefix=prefix)
    tempfile.tempdir = folder
    try:
        yield folder
    finally:
        tempfile.tempdir = outer
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session", autouse=True)
def session_tempdir(tmp_path_factory):
    """The folder of the whole session: fixtures shared by several tests (a module's NSD, a
    session's database) keep their folders here. pytest's own tmp_path stays in pytest's folder,
    which pytest itself prunes (its clean-up at exit must still find it)."""
    tmp_path_factory.getbasetemp()  # made now, in the system's temporary folder
    yield from _scoped_tempdir("dnsserver-e2e-")


@pytest.fixture(autouse=True)
def test_tempdir(session_tempdir):
    """The folder of one test, inside the session's."""
    yield from _scoped_tempdir("t")
