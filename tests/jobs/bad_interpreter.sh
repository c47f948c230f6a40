#!/nonexistent/sh -e
echo never
