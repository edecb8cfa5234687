"""Fixtures of the system tests: one Wine session (prefix, Xvfb, wineserver) for the whole run,
nginx as the distribution server, the fault server, and the engine probe. The helpers they use
live in the harness package (tests/harness)."""
import shutil

import pytest

import harness


@pytest.fixture(scope="session")
def wine():
    with harness.wine_session() as session:
        yield session


@pytest.fixture(autouse=True)
def wine_server_kept(request):
    """Before each test that uses the Wine session: its wineserver still the one serving."""
    if "wine" in request.fixturenames:
        request.getfixturevalue("wine").keep_server()


@pytest.fixture
def wine_clean(wine):
    """The Wine session, with every launcher this test started stopped afterwards and 96 dpi back."""
    yield wine
    wine.stop_all()
    wine.set_dpi(96)


@pytest.fixture(scope="session")
def certs():
    return harness.certificates()


@pytest.fixture(scope="session")
def nginx_server(certs):
    server = harness.distribution_server(harness.ENV_DIR / "www", harness.TEST_PORT, certs["trusted"],
                                         harness.ENV_DIR / "nginx")
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def dist(nginx_server):
    """The distribution server, emptied for this test."""
    nginx_server.reset()
    return nginx_server


@pytest.fixture
def default_install_dir():
    """The default install folder inside the prefix, removed before and after the test."""
    path = harness.default_install_dir()
    shutil.rmtree(path, ignore_errors=True)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def clients():
    watcher = harness.Clients()
    yield watcher
    watcher.stop_all()


@pytest.fixture
def shortcuts(wine):
    links = harness.Shortcuts(wine)
    links.remove()
    yield links
    links.remove()


@pytest.fixture(scope="session")
def probe(wine):
    return harness.Probe(wine.env)


@pytest.fixture(scope="session")
def fault_server_session(certs):
    server = harness.FaultServer(harness.fresh_dir("fault-server"), certs["trusted"])
    yield server
    server.stop()


@pytest.fixture
def fault_server(fault_server_session):
    fault_server_session.reset()
    return fault_server_session


@pytest.fixture
def work_dir(request):
    """An empty directory of this test's own under build/engine-tests."""
    return harness.fresh_dir(request.node.name)
