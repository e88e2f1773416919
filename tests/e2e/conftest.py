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
    session's database) keep their folders here, and so does pytest's own tmp_path."""
    for folder in _scoped_tempdir("dnsserver-e2e-"):
        tmp_path_factory.getbasetemp()  # pytest's base folder goes inside, before any test
        yield folder


@pytest.fixture(autouse=True)
def test_tempdir(session_tempdir):
    """The folder of one test, inside the session's."""
    yield from _scoped_tempdir("t")
