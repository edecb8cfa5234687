"""The one table ./dev bench ends with: each benchmark adds its rows here, run.py prints them."""

ROWS = []


def add(workload, ours, reference, ratio, goal, met):
    """One row; ours, reference and ratio are already formatted texts ("" where none applies); met is
    None for a row that only gives a figure for reference."""
    ROWS.append((workload, ours, reference, ratio, goal, "" if met is None else "yes" if met else "NO"))


def table():
    head = ("workload", "ours", "reference", "ratio", "goal", "met")
    rows = [head] + ROWS
    widths = [max(len(row[i]) for row in rows) for i in range(len(head))]
    lines = []
    for n, row in enumerate(rows):
        lines.append(" | ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
        if n == 0:
            lines.append("-+-".join("-" * width for width in widths))
    return "\n".join(lines)
