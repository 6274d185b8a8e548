"""gunicorn settings for app.py: each worker starts the scheduler that the
master made and never started."""


def post_fork(server, worker):
    import app

    app.scheduler.start_background()
