"""Placeholder for the coordinator: the scheduler's side of cluster mode."""

from __future__ import annotations

from typing import Any

from ._store import ClusterStore, connect

DEFAULT_LEASE_TTL = 15.0


class Coordinator:
    """Holds the store a scheduler coordinates through."""

    def __init__(self, store: Any, *, lease_ttl: float = DEFAULT_LEASE_TTL) -> None:
        self.store: ClusterStore = connect(store)
        self.lease_ttl = lease_ttl

    def close(self) -> None:
        self.store.close()


def coordinator(store: Any, *, lease_ttl: float = DEFAULT_LEASE_TTL) -> Coordinator:
    return Coordinator(store, lease_ttl=lease_ttl)
