# A script without a "#!" line that runs its arguments: a spawned world
# starts through it as a shell would run it.
exec "$@"
