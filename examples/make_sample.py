"""Writes examples/data/orders.csv: a small, reproducible order log.

The file is generated (fixed seed, standard library only) so that it carries
no third-party licence. It has the things a profile should show: a unique id,
low- and high-cardinality text, integers, floats, empty fields and a column
that is mostly empty.

    python examples/make_sample.py [--rows N] [--out PATH]
"""

import argparse
import csv
import datetime
import pathlib
import random

COUNTRIES = ["DE", "FR", "NL", "SE", "PL", "IT", "ES", "PT", "AT", "BE"]
STATUSES = ["placed", "paid", "shipped", "delivered", "returned", "cancelled"]
PRODUCTS = ["tea", "coffee", "cocoa", "mate", "chai", "matcha", "rooibos", "yerba"]


def rows(count, rng):
    start = datetime.datetime(2026, 1, 1)
    customers = ["c%04d" % i for i in range(700)]
    for order_id in range(1, count + 1):
        quantity = rng.choice([1, 1, 1, 2, 2, 3, 4, 6, 12])
        unit_price = round(rng.uniform(2.5, 48.0), 2)
        discount = "" if rng.random() < 0.7 else round(rng.choice([0.05, 0.1, 0.15, 0.2]), 2)
        rating = "" if rng.random() < 0.4 else rng.randint(1, 5)
        note = "" if rng.random() < 0.95 else rng.choice(["gift", "urgent", "call first", "Grüße!"])
        yield {
            "order_id": order_id,
            "created_at": (start + datetime.timedelta(minutes=7 * order_id + rng.randint(0, 6))).isoformat(),
            "customer": rng.choice(customers),
            "country": rng.choice(COUNTRIES),
            "product": rng.choice(PRODUCTS),
            "quantity": quantity,
            "unit_price": unit_price,
            "discount": discount,
            "amount": round(quantity * unit_price * (1 - (discount or 0)), 2),
            "status": rng.choice(STATUSES),
            "rating": rating,
            "note": note,
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--out", type=pathlib.Path,
                        default=pathlib.Path(__file__).parent / "data" / "orders.csv")
    args = parser.parse_args()
    rng = random.Random(20261214)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    with args.out.open("w", newline="", encoding="utf-8") as f:
        writer = None
        for row in rows(args.rows, rng):
            if writer is None:
                writer = csv.DictWriter(f, fieldnames=list(row))
                writer.writeheader()
            writer.writerow(row)


if __name__ == "__main__":
    main()
