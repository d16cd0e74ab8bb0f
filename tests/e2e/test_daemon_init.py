"""`veltrane-zivi init`: the machine-preparation phases on their own."""

from pathlib import Path


def test_stop_after_nix_configuration_writes_only_nix_conf(vz):
    run = vz.run("init", "--stop-after", "nix-configuration")
    assert run.status == 0, run
    assert Path("/etc/nix/nix.conf").is_file()
    assert not Path("/etc/nix/macos-keychain.crt").exists()
    assert not Path("/nix/var/nix/daemon-socket/socket").is_symlink()


def test_stop_after_mount_links_the_sockets_and_ignores_keep_mounted(vz):
    run = vz.run("init", "--stop-after", "mount", "--keep-mounted", timeout=30)
    assert run.status == 0, run
    bundle = Path("/etc/nix/macos-keychain.crt").read_bytes()
    assert bundle.startswith(b"-----BEGIN CERTIFICATE-----\r\n")
    assert Path("/nix/var/nix/daemon-socket/socket").readlink() == Path("/var/run/nix-daemon.socket")
    assert Path("/nix/var/veltrane/veltrane-zivi.socket").readlink() == Path("/var/run/veltrane-zivi.socket")
    assert oct(Path("/nix/var/veltrane").stat().st_mode & 0o777) == "0o755"
    names = vz.event_names()
    assert names.index("wrote_certificates") < names.index("already_mounted")
