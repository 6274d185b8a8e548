"""A first look at brisklet: what the module offers."""

import brisklet

print("brisklet exports:", ", ".join(brisklet.__all__))

scheduler = brisklet.Scheduler(max_workers=2)
print("created:", scheduler)

try:
    brisklet.Scheduler(max_workers=0)
except ValueError as e:
    print("rejected max_workers=0:", e)
