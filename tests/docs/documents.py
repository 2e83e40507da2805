"""The pages the suite holds to the programs: the README and every page in docs/."""
import glob
import os


def pages(repository):
    """The README first, then docs/ in name order, each as an absolute path."""
    repository = os.path.abspath(repository)
    return [os.path.join(repository, "README.md")] + sorted(glob.glob(os.path.join(repository, "docs", "*.md")))
