# A script without a "#!" line: a shell runs it, with its arguments.
echo "no shebang: $1 $2"
