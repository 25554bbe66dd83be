"""gunicorn settings shared by the server tests."""

# No control socket in the home folder (gunicorn 24 and later; older ones
# ignore the name).
control_socket_disable = True
