"""Command line: look up addresses from arguments or standard input (placeholder until the CLI lands)."""


def main(argv: list[str] | None = None) -> int:
    raise SystemExit("routeowl: the command line is not built yet")
