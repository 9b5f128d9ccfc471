#!/usr/bin/env bash
# placeholder until the real sandbox lands
exec "$@"
