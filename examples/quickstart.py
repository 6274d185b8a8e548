import brisklet

print("brisklet module:", brisklet)
