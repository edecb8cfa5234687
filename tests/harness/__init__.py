"""The Orvex test harness: a private Wine prefix that trusts a test CA, Xvfb, one warm wineserver
per session, the servers on loopback, and the means to drive the real launcher as a player does.

Used by the system tests (tests/system), the benchmarks (bench/) and the developer scripts
(scripts/); ./dev puts tests/ on PYTHONPATH. `python3 -m harness run -- CMD` runs CMD inside a
Wine session (how ctest runs the unit tests)."""
from .engine import RECORD, EngineRuns, LauncherLog, Probe, files_under, fresh_dir, log_lines, pattern_bytes
from .install import (CLIENT_STARTS, FAKE_CLIENT, Clients, Shortcuts, assert_installed, client_starts,
                      default_install_dir, default_install_windows_dir, same_windows_path, sample_distribution,
                      wait_for_part)
from .launcher import (BORDER, BROWSE, BROWSE_BUTTON, CLOSE, CLOSE_BUTTON, DRAG_STRIP_HEIGHT, FIELD_POINT,
                       FOLDER_FIELD, INSTALL, INSTALL_BUTTON, MESSAGE_TITLE, NEUTRAL, TRACK, UPDATE_CLOSE_BUTTON,
                       WINDOW_TITLE, LauncherProcess, centre, copy_launcher, make_installed_client, scaled,
                       scaled_rect)
from .paths import BASE_PATH, BUILD, ENV_DIR, HOME, LAUNCHER, PKI, PREFIX, ROOT, SUPPORT, TEST_PORT
from .pki import certificates, make_ca, make_server_cert
from .processes import (free_port, run_captured, run_checked, stop_pids, stop_process, wait_for, wait_until,
                        windows_program_pids)
from .screen import blank, grab, wait_steady
from .servers import (SLOW_RATE, CachingEdge, DistServer, FaultServer, Nginx, distribution_server,
                      fetched_file_paths, manifest_for)
from .session import Session, wine_session
from .wine import (WineServer, Xvfb, ensure_prefix, prefix_path, reg_add, set_dpi, user_dir, windows_path,
                   wine_env)
