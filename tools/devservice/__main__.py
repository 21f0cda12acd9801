"""Entry point: `python3 tools/devservice [options]` or `python3 -m devservice [options]`."""
import sys
from pathlib import Path

if not __package__:
    # Run as a directory: make the package importable under its own name and keep the
    # package folder itself off the path so its modules cannot shadow standard ones.
    here = Path(__file__).resolve().parent
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != here]
    sys.path.insert(0, str(here.parent))

from devservice.service import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
